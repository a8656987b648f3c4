#include "cmd/lumect/connect_mode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "cmd/lumect/fault_handler.h"
#include "cmd/lumect/mode_log.h"
#include "cmd/lumect/mode_settings.h"
#include "cmd/lumect/startup.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/secrets.h"
#include "environment/sources.h"
#include "remote/client.h"
#include "tui/construct.h"
#include "tui/screen/notifications.h"
#include "tui/screen/stdin_capture.h"
#include "tui/theme/theme.h"
#include "tui/turn/cron.h"
#include "ui/program.h"

namespace lumect::cli {
namespace {

using namespace std::chrono_literals;

// One line of standard input without its line end. On a terminal (quiet since start-up: no
// echo, byte by byte) the URL is asked for and not shown; a backspace takes back a byte.
std::optional<std::string> readURLLine() {
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  if (tty) {
    std::fputs("Remote server URL: ", stderr);
    std::fflush(stderr);
  }
  std::string line;
  bool any = false;
  char c = 0;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n' || c == '\r') break;
    if (tty && (c == 0x7f || c == 0x08)) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line.push_back(c);
  }
  if (tty) std::fputs("\n", stderr);
  if (!any) return std::nullopt;
  // Surrounding blanks are a copy-and-paste accident, never part of a URL.
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

// Closes the client, then ends its context, whatever way the runner leaves: the read task then
// gives up at its first reconnection wait and the event queue closes.
class ClientScope {
 public:
  explicit ClientScope(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~ClientScope() {
    if (client) (void)client->Close();
    cancel_();
  }
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;
  std::shared_ptr<remote::Client> client;

 private:
  base::CancelFunc cancel_;
};

class RestoreOnReturn {
 public:
  RestoreOnReturn() = default;
  ~RestoreOnReturn() { tui::RestoreTerminal(); }
  RestoreOnReturn(const RestoreOnReturn&) = delete;
  RestoreOnReturn& operator=(const RestoreOnReturn&) = delete;
};

}  // namespace

std::string connectTarget(const ParsedCommand& cmd, bool interactive) {
  std::string value = flagStr(cmd, "connect");
  if (!value.empty() || !interactive) return value;
  const char* env = std::getenv(kConnectURLEnv);
  return env ? std::string(env) : std::string();
}

void applyConnectSettings(tui::model& m, const std::string& notifyFlag, const config::Config* cfg) {
  if (cfg) applyPaletteAndNotifyMode(m, *cfg, notifyFlag);
}

RunResult runConnect(const ParsedCommand& cmd, const std::string& target) {
  ModeLog log;
  std::string url = target;
  // Nothing started later (an editor, a shell command) needs the token.
  ::unsetenv(kConnectURLEnv);
  // A URL piped in leaves standard input without keys: they come from the terminal itself.
  bool keysFromTty = false;
  if (url == "-") {
    keysFromTty = ::isatty(STDIN_FILENO) != 1;
    auto line = readURLLine();
    if (!line || line->empty()) {
      return base::Status(base::Failf("reading the remote server URL: standard input held none"));
    }
    url = std::move(*line);
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ClientScope scope(cancel);
  auto client = remote::NewClient(ctx, url);
  if (!client) {
    return base::Status(
        base::Fail(base::Wrap(std::move(client.error()), "connecting to remote server")));
  }
  scope.client = *client;
  auto [helloCtx, helloCancel] = base::WithTimeout(ctx, 5s);
  auto hello = scope.client->WaitServerHello(helloCtx);
  helloCancel();
  if (!hello) {
    return base::Status(
        base::Fail(base::Wrap(std::move(hello.error()), "waiting for remote server metadata")));
  }

  struct CloseFd {
    int fd = STDIN_FILENO;
    ~CloseFd() {
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } keys;
  if (keysFromTty) {
    keys.fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (keys.fd < 0) {
      keys.fd = STDIN_FILENO;
      return base::Status(base::Fail(base::Wrap(base::Error::FromErrno(errno, "opening /dev/tty"),
                                                "the interface needs a terminal")));
    }
  }

  std::error_code ec;
  std::string workDir = std::filesystem::current_path(ec).string();
  if (ec) workDir.clear();

  RestoreOnReturn restore;
  std::string pending = tui::StopStdinCapture();
  const bool noWeb = flagBool(cmd, "no-web");

  tui::model m =
      tui::NewRemote(scope.client, "remote", "remote", std::string(kVersion), workDir, !noWeb);
  m.SetSubagentProfileNames(hello->SubagentProfiles);
  if (!pending.empty()) m.SetPendingInput(pending);

  (void)config::LoadSecrets();
  auto cfg = config::Load();
  applyConnectSettings(m, flagStr(cmd, "notify"), cfg ? &*cfg : nullptr);

  try {
    ui::ProgramOptions options;
    options.input = keys.fd;
    ui::Program program(m, std::move(options));
    m.SetProgram(program.Handle());
    m.screen.writeRaw = [handle = program.Handle()](std::string bytes) {
      handle.WriteRaw(std::move(bytes));
    };
    base::Status ran = runProgramGuarded(program, nullptr);
    if (m.cron) m.cron->StopAll();
    // A stop signal ends the interface the way a quit does.
    if (!ran && !base::Is(ran.error(), base::ErrorKind::Cancelled)) return ran;
  } catch (...) {
    endOnFault(std::current_exception(), nullptr);
  }
  return {};
}

}  // namespace lumect::cli
