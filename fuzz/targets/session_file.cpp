// Loading a session file: any file gives a session or an error; the streaming decoder and the
// whole-text decoder agree, and so does the metadata-only read.
#include "fuzz/fuzz.h"
#include "session/session.h"

using namespace lumect;

namespace lumect::fuzz::session_file {

LUMECT_FUZZ_TARGET(session_file) {
  std::string_view text = fuzz::AsText(data, size);
  fuzz::MemFile file(text);
  const std::string path = file.Path();
  // The descriptor's path names a new file each run: nothing of the last run may be recalled.
  session::detail::ForgetFile(path);
  auto meta = session::detail::DiskMetadata(path);
  session::detail::ForgetFile(path);
  auto loaded = session::detail::LoadPath(path);
  session::detail::ForgetFile(path);
  session::Session whole;
  auto decoded = session::DecodeSession(text, whole);
  if (loaded && decoded && !(*loaded == whole)) {
    fuzz::Broken("the streaming and the whole-text decoders disagree");
  }
  if (loaded && meta &&
      (meta->Title != loaded->Title || meta->ArchivedAt != loaded->ArchivedAt ||
       meta->MetadataUpdatedAt != loaded->MetadataUpdatedAt)) {
    fuzz::Broken("the metadata read disagrees with the whole read");
  }
  return 0;
}

}  // namespace lumect::fuzz::session_file
