#include "platform/desktop_notify.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/process.h"

namespace lumect::platform {

namespace {

// A notification server that hangs must not hold a worker for ever.
constexpr auto kNotifyLimit = std::chrono::seconds(10);

// A text as a PowerShell expression that yields it: base64 of its UTF-8 bytes, decoded by the
// script. PowerShell takes several quotation marks (typographic ones too) as the end of a quoted
// string, and the Windows command line has its own rules; base64 holds none of those characters.
std::string powershellText(std::string_view s) {
  return "[Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" + base::Base64Encode(s) +
         "'))";
}

std::string notifyFoundOnPath(std::string_view name) {
  auto p = base::LookPath(name);
  return p ? *p : std::string();
}

}  // namespace

bool IsWSL() {
  if (::access("/proc/sys/fs/binfmt_misc/WSLInterop", F_OK) == 0) return true;
  const char* distro = std::getenv("WSL_DISTRO_NAME");
  return distro != nullptr && *distro != '\0';
}

std::optional<DesktopNotifyCommand> desktopNotifyCommand(bool wsl, std::string_view notifySend,
                                                         std::string_view powershell,
                                                         std::string_view title,
                                                         std::string_view message) {
  if (!notifySend.empty()) {
    // "--" keeps a title or message that starts with "-" from being read as an option.
    return DesktopNotifyCommand{
        {std::string(notifySend), "--", std::string(title), std::string(message)}, true};
  }
  if (wsl && !powershell.empty()) {
    std::string script =
        "Add-Type -AssemblyName System.Windows.Forms; [System.Windows.Forms.MessageBox]::Show(" +
        powershellText(message) + "," + powershellText(title) + ")";
    return DesktopNotifyCommand{{std::string(powershell), "-Command", std::move(script)}, false};
  }
  return std::nullopt;
}

void DesktopNotify(std::string_view title, std::string_view message) {
  const bool wsl = IsWSL();
  const std::string notifySend = notifyFoundOnPath("notify-send");
  auto c = desktopNotifyCommand(
      wsl, notifySend, wsl ? notifyFoundOnPath("powershell.exe") : std::string(), title, message);
  if (!c) return;
  base::Command cmd;
  cmd.argv = std::move(c->argv);
  if (!c->wait) {
    auto started = base::Process::Start(cmd);
    if (!started) {
      base::LogWarn("WSL powershell notification failed: " + started.error().Text());
      return;
    }
    // The message box stays until it is dismissed; nobody waits for it. Releasing the handle
    // would kill it, so its wait runs on a thread of its own.
    std::thread([p = std::make_shared<base::Process>(std::move(*started))] {
      (void)p->Wait();
    }).detach();
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kNotifyLimit);
  auto out = base::Output(ctx, cmd);
  cancel();
  std::optional<base::Error> err;
  if (!out) {
    err = out.error();
  } else if (auto st = out->Check(); !st) {
    err = st.error();
  }
  if (err) {
    base::LogWarn(std::string(wsl ? "WSL notify-send failed: " : "notify-send failed: ") +
                  err->Text());
  }
}

}  // namespace lumect::platform
