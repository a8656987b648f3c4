#include "platform/clipboard.h"

#include <cctype>
#include <cstdlib>

#include "base/process.h"

namespace lumect::platform {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string found(std::string_view name) {
  auto p = base::LookPath(name);
  return p ? *p : "";
}

bool hasPrefix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

class systemClipboard : public Clipboard {
 public:
  base::Status CopyText(std::string_view text) override {
    auto argv = ClipboardCommand(!envOr("WAYLAND_DISPLAY").empty(), found("wl-copy"),
                                 found("xclip"), found("xsel"));
    if (!argv) return base::Fail(base::Error("no clipboard program", base::ErrorKind::NotFound));
    base::Command cmd;
    cmd.argv = std::move(*argv);
    auto out =
        base::Output(base::Context::Background(), std::move(cmd), {.input = std::string(text)});
    if (!out) return base::Fail(out.error());
    return out->Check();
  }
};

class systemOpener : public Opener {
 public:
  base::Status Open(std::string_view target, bool wait) override {
    auto argv = OpenerCommand(target, envOr("BROWSER"));
    if (!argv) return base::Fail(base::Error("refused target", base::ErrorKind::Invalid));
    base::Command cmd;
    cmd.argv = std::move(*argv);
    if (wait) {
      cmd.stdOut = base::Stdio::Inherit();
      cmd.stdErr = base::Stdio::Inherit();
    }
    // Its own group, so a terminal signal meant for us does not reach the browser.
    cmd.newProcessGroup = true;
    // Waited for even when the caller does not care: the call runs on a worker, and a Process
    // left behind would be killed with it.
    auto proc = base::Process::Start(std::move(cmd));
    if (!proc) return base::Fail(proc.error());
    auto st = proc->Wait();
    if (!st) return base::Fail(st.error());
    if (!st->Success()) return base::Failf("opener: {}", st->Text());
    return base::Ok();
  }
};

}  // namespace

std::optional<std::vector<std::string>> ClipboardCommand(bool wayland, std::string_view wlCopy,
                                                         std::string_view xclip,
                                                         std::string_view xsel) {
  if (wayland && !wlCopy.empty()) return std::vector<std::string>{std::string(wlCopy)};
  if (!xclip.empty())
    return std::vector<std::string>{std::string(xclip), "-selection", "clipboard"};
  if (!xsel.empty()) return std::vector<std::string>{std::string(xsel), "--clipboard", "--input"};
  return std::nullopt;
}

bool OpenableTarget(std::string_view t) {
  if (t.empty() || t.front() == '-') return false;
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f) return false;
  if (t.front() == '/') return true;
  std::string lower;
  for (char c : t.substr(0, 8)) lower.push_back(static_cast<char>(std::tolower(c)));
  return hasPrefix(lower, "http://") || hasPrefix(lower, "https://") ||
         hasPrefix(lower, "file:///");
}

std::optional<std::vector<std::string>> OpenerCommand(std::string_view target,
                                                      std::string_view browser) {
  if (!OpenableTarget(target)) return std::nullopt;
  bool web = target.front() != '/' && std::tolower(target.front()) == 'h';
  // $BROWSER may list several programs separated by ":"; the first is used, as one word.
  if (web && !browser.empty()) {
    std::string first(browser.substr(0, browser.find(':')));
    if (!first.empty()) return std::vector<std::string>{first, std::string(target)};
  }
  return std::vector<std::string>{"xdg-open", std::string(target)};
}

std::shared_ptr<Clipboard> SystemClipboard() {
  return std::make_shared<systemClipboard>();
}
std::shared_ptr<Opener> SystemOpener() {
  return std::make_shared<systemOpener>();
}

}  // namespace lumect::platform
