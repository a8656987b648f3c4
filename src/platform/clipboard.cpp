/*
 * Copies text, reads images and opens targets by running the desktop's helper programs. The argv
 * builders are pure functions of the environment and the program paths, so they can be tested
 * without a desktop; the two system classes look up the environment and PATH on each call, pass
 * the results to those builders and run what comes back. Reading an image takes two steps, first
 * listing the offered types, then fetching one of them, and problems there end as "no image",
 * while copying and opening return an error.
 */
#include "platform/clipboard.h"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "base/process.h"

namespace lumect::platform {
namespace {

// An unset variable and one set to nothing both give "", so an empty WAYLAND_DISPLAY counts as no
// Wayland and an empty BROWSER as no choice.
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

// A clipboard program that does not answer (an X selection owner that hangs) must not keep the
// image read pending for ever.
constexpr auto kClipboardReadLimit = std::chrono::seconds(10);

// The program's standard output when it ran to a successful end within maxBytes.
std::optional<std::string> clipboardRun(std::vector<std::string> argv, size_t maxBytes) {
  // The limit covers this one run. ReadClipboardImageWith may make five, the listing and one for
  // each image type, so a program that hangs on every read can hold it for about 40 seconds after
  // the listing.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kClipboardReadLimit);
  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.newProcessGroup = true;
  auto out = base::Output(ctx, std::move(cmd), {.maxBytes = maxBytes});
  cancel();
  // Truncated output is dropped, not returned: the first part of an image is no use as an image.
  if (!out || out->truncated || !out->Check()) return std::nullopt;
  return std::move(out->stdOut);
}

// Whether the listing holds the type as one of its lines.
bool clipboardOffers(std::string_view listing, std::string_view type) {
  // Compares whole lines, after trimming spaces and a carriage return, because one type can be the
  // start of another: "image/png-x" must not count as "image/png".
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    // Without a newline nl is npos, and substr then takes the rest as the last line; the check
    // below ends the loop before npos + 1 is used.
    std::string_view line = listing.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line == type) return true;
    if (nl == std::string_view::npos) break;
    listing.remove_prefix(nl + 1);
  }
  return false;
}

class systemClipboard : public Clipboard {
 public:
  std::optional<ClipboardImage> ReadImage() override {
    return ReadClipboardImageWith(!envOr("WAYLAND_DISPLAY").empty(), found("wl-paste"),
                                  found("xclip"));
  }

  base::Status CopyText(std::string_view text) override {
    auto argv = ClipboardCommand(!envOr("WAYLAND_DISPLAY").empty(), found("wl-copy"),
                                 found("xclip"), found("xsel"));
    if (!argv) return base::Fail(base::Error("no clipboard program", base::ErrorKind::NotFound));
    base::Command cmd;
    cmd.argv = std::move(*argv);
    // The text goes in through standard input, not as an argument, so its length and a leading "-"
    // do not matter.
    auto out =
        base::Output(base::Context::Background(), std::move(cmd), {.input = std::string(text)});
    if (!out) return base::Fail(out.error());
    // Getting output back is not yet success: Check turns the way the program ended into the
    // status.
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
    // Only a caller that waits shares our standard output and error with the program; otherwise
    // its output would land in the middle of the full-screen interface.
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

// Under Wayland without wl-copy this falls through to the X programs instead of giving up; outside
// Wayland wl-copy is ignored even when found.
std::optional<std::vector<std::string>> ClipboardCommand(bool wayland, std::string_view wlCopy,
                                                         std::string_view xclip,
                                                         std::string_view xsel) {
  if (wayland && !wlCopy.empty()) return std::vector<std::string>{std::string(wlCopy)};
  if (!xclip.empty())
    return std::vector<std::string>{std::string(xclip), "-selection", "clipboard"};
  if (!xsel.empty()) return std::vector<std::string>{std::string(xsel), "--clipboard", "--input"};
  return std::nullopt;
}

// The order is the preference: when the clipboard offers both PNG and JPEG, PNG is tried first.
const std::vector<std::string>& ClipboardImageTypes() {
  static const std::vector<std::string> types = {"image/png", "image/jpeg", "image/gif",
                                                 "image/tiff"};
  return types;
}

std::optional<std::vector<std::string>> ClipboardListCommand(bool wayland, std::string_view wlPaste,
                                                             std::string_view xclip) {
  if (wayland && !wlPaste.empty())
    return std::vector<std::string>{std::string(wlPaste), "--list-types"};
  if (!xclip.empty()) {
    return std::vector<std::string>{std::string(xclip), "-selection", "clipboard", "-t",
                                    "TARGETS",          "-o"};
  }
  return std::nullopt;
}

// Must choose the program by the same tests as ClipboardListCommand. ReadClipboardImageWith relies
// on it when it dereferences this result unchecked, and the types listed by one program are then
// asked of that same program.
std::optional<std::vector<std::string>> ClipboardReadCommand(bool wayland, std::string_view wlPaste,
                                                             std::string_view xclip,
                                                             std::string_view type) {
  if (wayland && !wlPaste.empty()) {
    // --no-newline keeps wl-paste from adding a byte of its own to the image data.
    return std::vector<std::string>{std::string(wlPaste), "--no-newline", "--type",
                                    std::string(type)};
  }
  if (!xclip.empty()) {
    return std::vector<std::string>{std::string(xclip), "-selection", "clipboard", "-t",
                                    std::string(type),  "-o"};
  }
  return std::nullopt;
}

std::optional<ClipboardImage> ReadClipboardImageWith(bool wayland, std::string_view wlPaste,
                                                     std::string_view xclip) {
  auto list = ClipboardListCommand(wayland, wlPaste, xclip);
  if (!list) return std::nullopt;
  // A listing is a few lines of type names; a megabyte is far more than any holds.
  auto listing = clipboardRun(std::move(*list), size_t{1} << 20);
  if (!listing) return std::nullopt;
  for (const auto& type : ClipboardImageTypes()) {
    if (!clipboardOffers(*listing, type)) continue;
    auto data =
        clipboardRun(*ClipboardReadCommand(wayland, wlPaste, xclip, type), kMaxClipboardImageBytes);
    // A type that is offered but fails, is too large or comes back empty does not end the search;
    // the next offered type gets its turn.
    if (data && !data->empty()) return ClipboardImage{std::move(*data), type};
  }
  return std::nullopt;
}

bool OpenableTarget(std::string_view t) {
  if (t.empty() || t.front() == '-') return false;
  // The loop variable is unsigned so that bytes of UTF-8 text, 0x80 and up, are not negative and
  // taken for control characters.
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
  // OpenableTarget has passed, so the target is not empty and starts with "/", http, https or
  // file; a first letter "h" in either case is enough to know a web address.
  bool web = target.front() != '/' && std::tolower(target.front()) == 'h';
  // $BROWSER may list several programs separated by ":"; the first is used, as one word.
  if (web && !browser.empty()) {
    // "firefox:chromium" gives "firefox", and a value without ":" is taken whole. A list that
    // starts with ":" gives an empty first entry and falls back to xdg-open.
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
