/*
 * Puts text on the clipboard and turns link text into a target for the opener. A copy tries the
 * platform clipboard first and falls back to an escape sequence sent through the writer if there
 * is one, otherwise to /dev/tty and then standard error. A link is checked and resolved while its
 * command is being built, so a refused one yields no command. The built commands capture shared
 * pointers and owned strings, because they run after the caller's views may be gone.
 */
#include "tui/screen/clipboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/encoding.h"
#include "platform/clipboard.h"
#include "tui/model/model.h"
#include "tui/transcript/links.h"

namespace lumect::tui {
namespace {

bool clipboardWriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool clipboardHasScheme(std::string_view t, std::string_view scheme) {
  if (t.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(t[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string osc52Sequence(std::string_view text) {
  return "\x1b]52;c;" + base::Base64Encode(text) + "\x1b\\";
}

void writeOSC52To(std::string_view text, const std::function<void(std::string)>& writer) {
  std::string seq = osc52Sequence(text);
  if (writer) {
    writer(std::move(seq));
    return;
  }
  const int fd = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    const bool ok = clipboardWriteAll(fd, seq);
    ::close(fd);
    if (ok) return;
  }
  // Reached when /dev/tty cannot be opened or the write to it fails. The character device check
  // keeps escape bytes out of a file or pipe that standard error was redirected to.
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) == 0 && S_ISCHR(st.st_mode))
    clipboardWriteAll(STDERR_FILENO, seq);
}

void copyToClipboard(platform::Clipboard* cb, const std::function<void(std::string)>& writer,
                     std::string_view text) {
  // Holds the system clipboard until the function returns, since cb is then just a raw pointer
  // into it.
  std::shared_ptr<platform::Clipboard> system;
  if (cb == nullptr) {
    system = platform::SystemClipboard();
    cb = system.get();
  }
  if (cb->CopyText(text)) return;
  writeOSC52To(text, writer);
}

std::string openTarget(std::string_view workingDir, std::string_view text) {
  if (clipboardHasScheme(text, "http://") || clipboardHasScheme(text, "https://") ||
      clipboardHasScheme(text, "file:///")) {
    return platform::OpenableTarget(text) ? std::string(text) : std::string();
  }
  if (!isValidPath(workingDir, text)) return {};
  std::string p = resolvePath(workingDir, text);
  // The leading '/' keeps a file named "-rf" from reaching the opener as an option.
  return platform::OpenableTarget(p) && p.front() == '/' ? p : std::string();
}

ui::Cmd copyCmd(const screenState& s, std::string text) {
  if (text.empty()) return {};
  return [cb = s.clipboard, writer = s.writeRaw, text = std::move(text)]() -> ui::Msg {
    copyToClipboard(cb.get(), writer, text);
    return {};
  };
}

ui::Cmd openCmd(const screenState& s, std::string_view workingDir, std::string_view text,
                bool wait) {
  std::string target = openTarget(workingDir, text);
  if (target.empty()) return {};
  return [op = s.opener, target = std::move(target), wait]() -> ui::Msg {
    std::shared_ptr<platform::Opener> use = op ? op : platform::SystemOpener();
    (void)use->Open(target, wait);  // an opener failure is not reported
    return {};
  };
}

}  // namespace lumect::tui
