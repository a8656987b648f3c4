/*
 * Brings images into the composer and takes them out again for sending. Commands do the slow part,
 * reading a file or the clipboard, and answer with a message; the handlers then store the bytes
 * under a new number in the composer state and insert the matching placeholder into the input.
 * buildMultimodalParts later goes through the text, finds those placeholders and looks their
 * numbers up in the map. The number is thus the one link between the visible text and the stored
 * data.
 */
#include "tui/composer/images.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/clipboard.h"
#include "tui/composer/images.h"

namespace lumect::tui {
namespace {

// The extension of the last path component, from its last "."; empty when it has none.
std::string_view imagePathExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/dir.png/plain" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

bool imageTextBlank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

provider::ContentPart imageTextPart(std::string text) {
  provider::ContentPart p;
  p.Type = "text";
  p.Text = std::move(text);
  return p;
}

// The next "[Image #N]" at or after from: its start, its length and N (nullopt when N does not
// fit an int, which no attachment has). npos when there is none.
struct placeholderMatch {
  size_t at = std::string_view::npos;
  size_t len = 0;
  std::optional<int> number;
};
placeholderMatch findImagePlaceholder(std::string_view text, size_t from) {
  constexpr std::string_view kOpen = "[Image #";
  // After a failed candidate the search resumes one byte further on, so "[Image #[Image #1]" still
  // yields the placeholder at offset 8.
  for (size_t at = text.find(kOpen, from); at != std::string_view::npos;
       at = text.find(kOpen, at + 1)) {
    size_t end = at + kOpen.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // At least one digit and a closing bracket are required; "[Image #]" and "[Image #x]" stay
    // ordinary text.
    if (end == at + kOpen.size() || end >= text.size() || text[end] != ']') continue;
    placeholderMatch m{.at = at, .len = end + 1 - at};
    int n = 0;
    const char* first = text.data() + at + kOpen.size();
    // Digits too large for an int leave number unset, yet the match is still returned, so the
    // caller cuts the placeholder out of the text.
    if (auto [p, ec] = std::from_chars(first, text.data() + end, n); ec == std::errc()) {
      m.number = n;
    }
    return m;
  }
  return {};
}

}  // namespace

std::string imageMediaType(std::string_view lowerExt) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},   {".webp", "image/webp"}, {".bmp", "image/bmp"},
      {".tiff", "image/tiff"}, {".tif", "image/tiff"},  {".heic", "image/heic"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (ext == lowerExt) return std::string(type);
  }
  return {};
}

std::pair<std::string, bool> isImageFilePath(std::string_view text) {
  const std::string path(base::TrimSpace(text));
  // A line break left after trimming means more than one line was pasted, which is not taken as
  // one path.
  if (path.find_first_of("\n\r") != std::string::npos) return {path, false};
  if (imageMediaType(base::AsciiLower(imagePathExtension(path))).empty()) return {path, false};
  struct stat st {};
  // stat follows links, so a link to an image counts, while a folder named like an image does not.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {path, false};
  return {path, true};
}

ui::Cmd readImageFileCmd(const std::string& path) {
  return [path]() -> ui::Msg {
    imageFileMsg msg;
    struct stat st {};
    // The command may run some time after the path was checked, so the file is looked up afresh
    // and can be gone by now.
    if (::stat(path.c_str(), &st) != 0) {
      msg.Err = base::Error::FromErrno(errno, "stat", path);
      msg.Path = path;
      return msg;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxImageFileBytes) {
      // Shifting right by 20 turns bytes into whole MiB, rounded down: 26214400 bytes are shown as
      // 25 MB.
      msg.Err = base::Error(fmt::format("image too large ({} MB, max {} MB)", st.st_size >> 20,
                                        kMaxImageFileBytes >> 20),
                            base::ErrorKind::TooLarge);
      msg.Path = path;
      return msg;
    }
    // Only a regular file, and never more than the limit: a named pipe called x.png must not
    // hang the read, nor a file that grew since the check be read without end.
    auto data = base::ReadRegularFile(path, kMaxImageFileBytes);
    if (!data) {
      msg.Err = data.error();
      return msg;
    }
    msg.Data = std::move(*data);
    msg.MediaType = imageMediaType(base::AsciiLower(imagePathExtension(path)));
    if (msg.MediaType.empty()) msg.MediaType = "image/png";
    // Set on success too: a file that was read but is empty has no Data, and handleImageFile then
    // inserts this path.
    msg.Path = path;
    return msg;
  };
}

ui::Cmd checkClipboardForImage(std::shared_ptr<platform::Clipboard> cb) {
  return [cb = std::move(cb)]() -> ui::Msg {
    // The system clipboard is looked up when the command runs, not when it is made.
    std::shared_ptr<platform::Clipboard> use = cb ? cb : platform::SystemClipboard();
    clipboardImageMsg msg;
    if (auto img = use->ReadImage()) {
      msg.Data = std::move(img->data);
      msg.MediaType = std::move(img->mediaType);
    }
    return msg;
  };
}

std::string addImageAttachment(composerState& c, std::string data, std::string mediaType) {
  // Counting up before use makes the first image number 1. The count does not depend on the map's
  // size, so removing attachments frees no number.
  const int n = ++c.imageCount;
  c.imageAttachments[n] = imageAttachment{std::move(data), std::move(mediaType)};
  return fmt::format("[Image #{}]", n);
}

void handleImageFile(model& m, const imageFileMsg& msg) {
  if (!msg.Err && !msg.Data.empty()) {
    m.composer.input.InsertString(addImageAttachment(m.composer, msg.Data, msg.MediaType));
  } else if (!msg.Path.empty()) {
    // An image that cannot be attached is pasted as the path it was.
    m.composer.input.InsertString(msg.Path);
  } else {
    return;
  }
  m.autoResizeInput();
}

void handleClipboardImage(model& m, const clipboardImageMsg& msg) {
  // Cleared before the early return, or a read that found no image would leave the flag set.
  m.composer.pendingClipboardImg = false;
  if (msg.Err || msg.Data.empty()) return;
  m.composer.input.InsertString(addImageAttachment(m.composer, msg.Data, msg.MediaType));
  m.autoResizeInput();
}

std::vector<provider::ContentPart> model::buildMultimodalParts(
    const std::string& text, const std::map<int, imageAttachment>& images) {
  std::vector<provider::ContentPart> parts;
  // An empty result means there is nothing to split: no attachments, or no placeholder in the
  // text.
  if (images.empty()) return parts;
  placeholderMatch m = findImagePlaceholder(text, 0);
  if (m.at == std::string_view::npos) return parts;
  bool hasText = false;
  size_t last = 0;
  for (; m.at != std::string_view::npos; m = findImagePlaceholder(text, last)) {
    // For "look  [Image #1] and [Image #2]" the first match is at 6 with length 10, so last
    // becomes 16 and the next piece is " and ", bytes 16 to 20. Blank pieces are dropped; others
    // keep their outer blanks.
    std::string_view before = std::string_view(text).substr(last, m.at - last);
    if (!imageTextBlank(before)) {
      parts.push_back(imageTextPart(std::string(before)));
      hasText = true;
    }
    if (auto it = m.number ? images.find(*m.number) : images.end(); it != images.end()) {
      provider::ContentPart img;
      img.Type = "image_base64";
      img.ImageURL = base::Base64Encode(it->second.Data);
      img.MediaType = it->second.MediaType;
      parts.push_back(std::move(img));
    }
    last = m.at + m.len;
  }
  std::string_view rest = std::string_view(text).substr(last);
  if (!imageTextBlank(rest)) {
    parts.push_back(imageTextPart(std::string(rest)));
    hasText = true;
  }
  // A prompt with no text of its own gets this line in front, so the parts always include one of
  // type text.
  if (!hasText) parts.insert(parts.begin(), imageTextPart("Here is the image:"));
  return parts;
}

}  // namespace lumect::tui
