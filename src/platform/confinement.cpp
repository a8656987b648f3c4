#include "platform/confinement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/context.h"
#include "base/path.h"
#include "base/process.h"

namespace lumect::platform {

namespace {

size_t Depth(const std::string& path) {
  if (path == "/") return 0;
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string LastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (auto nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return std::string(text);
}

}  // namespace

struct BubblewrapBackend::Probe {
  std::once_flag once;
  std::string reason;
};

BubblewrapBackend::BubblewrapBackend() : probe_(std::make_unique<Probe>()) {
  if (auto found = base::LookPath("bwrap")) path_ = *found;
}

BubblewrapBackend::BubblewrapBackend(std::string path)
    : path_(std::move(path)), probe_(std::make_unique<Probe>()) {}

BubblewrapBackend::~BubblewrapBackend() = default;

std::string BubblewrapBackend::UnavailableReason() const {
  if (path_.empty()) return "bwrap not found (install the bubblewrap package)";
  std::call_once(probe_->once, [this] {
    base::Command cmd;
    // The same switches as a real run, so that a bwrap lacking one counts as unusable.
    cmd.argv = {path_,
                "--ro-bind",
                "/",
                "/",
                "--unshare-net",
                "--new-session",
                "--cap-drop",
                "ALL",
                "--size",
                std::to_string(kPrivateTmpBytes),
                "--tmpfs",
                "/tmp",
                "--die-with-parent",
                "true"};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto out = base::CombinedOutput(ctx, std::move(cmd));
    cancel();
    if (!out) {
      probe_->reason = fmt::format("bwrap cannot run: {}", out.error().Text());
    } else if (auto st = out->Check(); !st) {
      std::string detail = LastLine(out->stdOut);
      probe_->reason = fmt::format("bwrap cannot run: {}{}{}", st.error().Text(),
                                   detail.empty() ? "" : ": ", detail);
    }
  });
  return probe_->reason;
}

std::vector<std::string> BubblewrapBackend::SystemReadPaths() const {
  return {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/usr", "/etc", "/opt", "/var"};
}

std::vector<std::string> BubblewrapBackend::SystemWritePaths() const {
  // /tmp is a private, empty one: the host's holds the sockets of terminal multiplexers,
  // display servers and key agents, which a folder mount would hand to the command.
  return {};
}

base::Result<std::vector<std::string>> BubblewrapBackend::Argv(
    const ConfinementPolicy& policy, const std::vector<std::string>& command) const {
  if (command.empty()) return base::Failf("confinement: empty command");
  if (path_.empty()) return base::Failf("confinement: {}", UnavailableReason());

  // One mount per path; writable wins over readable for the very same path. Mounts go in order
  // of depth so that a deeper rule overrides the folder it lies in (a read-only path inside a
  // writable folder stays read-only, a writable root inside a readable folder is writable).
  // A private /tmp goes in first of its depth, unless the policy names the host's /tmp itself;
  // folders below /tmp that the policy names are mounted on top of it.
  enum class Kind { ReadOnly, Writable, Private };
  struct Mount {
    std::string path;
    Kind kind;
  };
  // /var/tmp too: the readable /var would otherwise show the host's, and a socket there is
  // reachable through a read-only mount.
  std::vector<Mount> mounts = {{"/tmp", Kind::Private}, {"/var/tmp", Kind::Private}};
  auto add = [&](const std::string& raw, bool writable) -> base::Status {
    if (!base::IsAbs(raw)) return base::Failf("confinement: path {} is not absolute", raw);
    std::string p = base::Clean(raw);
    if (p == "/dev" || p == "/proc") return base::Ok();  // private ones are mounted anyway
    Kind kind = writable ? Kind::Writable : Kind::ReadOnly;
    for (auto& m : mounts) {
      if (m.path == p) {
        if (m.kind != Kind::Writable) m.kind = kind;
        return base::Ok();
      }
    }
    mounts.push_back({p, kind});
    return base::Ok();
  };
  for (const auto& p : policy.ReadPaths) {
    if (auto st = add(p, false); !st) return base::Fail(st.error());
  }
  for (const auto& p : policy.WritePaths) {
    if (auto st = add(p, true); !st) return base::Fail(st.error());
  }
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const Mount& a, const Mount& b) { return Depth(a.path) < Depth(b.path); });

  // No capabilities (as root the command could otherwise remount a read-only folder writable),
  // a session of its own (so it cannot push input into the user's terminal), and gone with us.
  std::vector<std::string> argv = {path_, "--die-with-parent"};
  if (!policy.KeepSession) argv.push_back("--new-session");
  argv.insert(argv.end(), {"--cap-drop", "ALL", "--unshare-net", "--unshare-pid", "--unshare-ipc",
                           "--dev", "/dev", "--proc", "/proc"});
  for (const auto& m : mounts) {
    if (m.kind == Kind::Private) {
      // Bounded like a command's output: a full /tmp stops the command, not the host's memory.
      argv.insert(argv.end(), {"--size", std::to_string(kPrivateTmpBytes), "--tmpfs", m.path});
      continue;
    }
    struct stat st {};
    if (::lstat(m.path.c_str(), &st) != 0) continue;  // nothing to show
    if (S_ISLNK(st.st_mode)) {
      // Keep a link a link ("/bin" -> "usr/bin"): its target is reachable only when listed too.
      if (auto target = ReadLink(m.path)) {
        argv.insert(argv.end(), {"--symlink", *target, m.path});
      }
      continue;
    }
    argv.insert(argv.end(), {m.kind == Kind::Writable ? "--bind" : "--ro-bind", m.path, m.path});
  }
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

base::Result<std::vector<std::string>> FakeConfinement::Argv(
    const ConfinementPolicy& policy, const std::vector<std::string>& command) const {
  if (command.empty()) return base::Failf("confinement: empty command");
  {
    std::lock_guard lock(mu_);
    last_ = policy;
  }
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

ConfinementPolicy FakeConfinement::LastPolicy() const {
  std::lock_guard lock(mu_);
  return last_;
}

namespace {
std::mutex gMu;
std::shared_ptr<const ConfinementBackend>& Installed() {
  static std::shared_ptr<const ConfinementBackend> backend;
  return backend;
}
}  // namespace

std::shared_ptr<const ConfinementBackend> Confinement() {
  std::lock_guard lock(gMu);
  auto& b = Installed();
  if (!b) b = std::make_shared<BubblewrapBackend>();
  return b;
}

std::shared_ptr<const ConfinementBackend> SetConfinement(
    std::shared_ptr<const ConfinementBackend> backend) {
  std::lock_guard lock(gMu);
  auto& b = Installed();
  auto previous = std::move(b);
  b = std::move(backend);
  return previous;
}

}  // namespace lumect::platform
