/*
 * Finds the Codex sign-in on disk and renews it through the `codex` command when it can no longer
 * be used. The entry point is auth, which reads the credentials file under a process-wide lock and
 * returns its token if that is neither expired nor the one the caller saw rejected. Otherwise
 * renew starts `codex app-server`, asks it over line-based JSON to refresh, and reads the file
 * again. The new token is thus taken from the file and not from the reply, and this code itself
 * does not write the file.
 */
#include "provider/codex/auth.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"

namespace lumect::provider::codex {
namespace {

// Used when the file cannot be read; kSignInRequired covers a file that was read but does not
// parse or holds no access token.
constexpr std::string_view kUnavailable =
    "Codex sign-in unavailable: run `codex login` with ChatGPT sign-in (file credential storage "
    "required)";
constexpr std::string_view kSignInRequired = "Codex requires ChatGPT sign-in; run `codex login`";
constexpr std::string_view kRefreshFailed = "Codex credential refresh failed; run `codex login`";
constexpr std::string_view kRefreshUnusable =
    "Codex credential refresh did not produce a usable token; run `codex login`";
constexpr std::string_view kRefreshNoResponse =
    "Codex credential refresh ended without a response; run `codex login`";

// The credentials file is small; anything far larger is not the file the command writes.
constexpr size_t kMaxCredentialsBytes = 16u << 20;
// Checked against the buffered text that has no newline yet, so a child that sends no line ends
// cannot grow the buffer without bound.
constexpr size_t kMaxReplyLine = 4u << 20;

// Serialises every sign-in check and renewal of the process.
std::mutex& credentialsLock() {
  // The mutex is not recursive, so code that runs under it, renew included, must not call auth.
  static std::mutex mu;
  return mu;
}

// An unset or empty HOME falls back to the user's passwd entry. The strings in that entry point
// into buf, so the directory is copied before buf goes away.
std::optional<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::string buf(16384, '\0');
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because access also grants X_OK for a directory that can be
  // searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct AuthTokens {
  std::string access_token;
  std::string account_id;
};
base::Status from_json(const base::Json& j, AuthTokens& t) {
  base::Decoder d(j);
  d.Get("access_token", t.access_token).Get("account_id", t.account_id);
  return d.Finish();
}
struct AuthFile {
  AuthTokens tokens;
};
base::Status from_json(const base::Json& j, AuthFile& f) {
  base::Decoder d(j);
  d.Get("tokens", f.tokens);
  return d.Finish();
}

// Zero stands for no expiry claim, and expired() then reports the token as not expired.
struct Claims {
  int64_t exp = 0;
};
base::Status from_json(const base::Json& j, Claims& c) {
  base::Decoder d(j);
  d.Get("exp", c.exp);
  return d.Finish();
}

// Reads lines from the child's output; a line longer than the limit ends the output, as a
// reader that gives up would.
class LineReader {
 public:
  explicit LineReader(base::PipeEnd& pipe) : pipe_(pipe) {}

  std::optional<std::string> Next() {
    for (;;) {
      // The search starts at scanned_, since the bytes before it are known to hold no newline.
      // Taking a line out of the buffer must reset it to zero, because the remaining text has not
      // been searched.
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxReplyLine || eof_) {
        // Text left at the end of the output counts as a last line even without a newline. Output
        // "ab\r\ncd" therefore gives "ab", then "cd", then nothing.
        if (eof_ && !buf_.empty() && buf_.size() <= kMaxReplyLine) {
          std::string line = std::move(buf_);
          buf_.clear();
          scanned_ = 0;
          return line;
        }
        return std::nullopt;
      }
      char chunk[4096];
      auto n = pipe_.Read(chunk);
      // A read error is treated like the end of output; the loop then runs once more to hand out
      // what is buffered.
      if (!n || *n == 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, *n);
    }
  }

 private:
  base::PipeEnd& pipe_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

struct ReplyLine {
  int64_t id = 0;
  bool hasError = false;
};

// A reply line, or nothing for a line that is not one (text, a non-integer id).
std::optional<ReplyLine> decodeReply(const std::string& line) {
  auto parsed = base::Parse(line);
  if (!parsed) return std::nullopt;
  // A bare null becomes a reply with id 0, which matches neither request and is passed over by
  // renew.
  if (parsed->is_null()) return ReplyLine{};
  if (!parsed->is_object()) return std::nullopt;
  ReplyLine r;
  base::Decoder d(*parsed);
  d.Get("id", r.id);
  if (!d.Finish()) return std::nullopt;
  if (const base::Json* e = d.Find("error"); e != nullptr && !e->is_null()) r.hasError = true;
  return r;
}

// Closes the child's input and kills and reaps it on every way out of a renewal.
struct ChildGuard {
  base::Process& proc;
  ~ChildGuard() {
    // Killing comes before waiting, so the wait does not depend on the child choosing to exit.
    proc.Stdin().Close();
    (void)proc.Kill();
    (void)proc.Wait();
  }
};

// The exchange has two steps: the reply to request 1 (initialize) triggers the "initialized"
// notice and request 2 (account/read with refreshToken), and the reply to request 2 means the file
// can be read again. The caller must hold the credentials lock.
base::Result<Credentials> renew(const base::Context& ctx, std::string_view rejectedToken,
                                base::Clock& clock) {
  auto [rctx, cancel] = base::WithCancel(ctx);
  // When the timeout fires it cancels rctx, the context the child is started under, and leaves the
  // caller's own context alone.
  auto timer = clock.NewTimer(kRefreshTimeout, cancel);

  base::Command cmd = cliCommand({"app-server"});
  cmd.stdIn = base::Stdio::Pipe();
  cmd.stdOut = base::Stdio::Pipe();
  // Its own group, so that the kill also reaches whatever the command started.
  cmd.newProcessGroup = true;
  auto proc = base::Process::Start(rctx, std::move(cmd));
  if (!proc)
    return base::Fail(base::Wrap(std::move(proc.error()), "start Codex credential refresh"));
  // Declared after proc, so it is destroyed first and still has a live process to shut down.
  ChildGuard guard{*proc};

  auto write = [&](std::string_view line) { return proc->Stdin().Write(line); };
  if (auto s = write(
          R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"lumect","version":"1"}}})"
          "\n");
      !s) {
    return base::Fail(std::move(s.error()));
  }

  LineReader lines(proc->Stdout());
  while (auto line = lines.Next()) {
    auto reply = decodeReply(*line);
    // Lines that are not replies, such as log text, are skipped; an error in a reply ends the
    // renewal whatever its id.
    if (!reply) continue;
    if (reply->hasError) return base::Fail(base::Error(std::string(kRefreshFailed)));
    if (reply->id == 1) {
      if (auto s = write(R"({"method":"initialized"})"
                         "\n"
                         R"({"id":2,"method":"account/read","params":{"refreshToken":true}})"
                         "\n");
          !s) {
        return base::Fail(std::move(s.error()));
      }
    } else if (reply->id == 2) {
      auto creds = readCredentials();
      if (!creds) return creds;
      // A reply alone does not prove success: the file may still hold the old token, so it must
      // pass the same two tests that auth applies.
      if (expired(creds->accessToken, clock) ||
          (!rejectedToken.empty() && creds->accessToken == rejectedToken)) {
        return base::Fail(base::Error(std::string(kRefreshUnusable)));
      }
      return creds;
    }
  }
  return base::Fail(base::Error(std::string(kRefreshNoResponse)));
}

}  // namespace

base::Result<std::string> credentialsDir() {
  // CODEX_HOME is used as it stands; ".codex" is appended only to the home directory.
  if (const char* h = std::getenv("CODEX_HOME"); h != nullptr && *h != '\0') return std::string(h);
  auto home = homeDir();
  if (!home) return base::Fail(base::Error("$HOME is not defined", base::ErrorKind::NotFound));
  return base::Join(*home, ".codex");
}

base::Result<Credentials> readCredentials() {
  auto dir = credentialsDir();
  if (!dir) return base::Fail(std::move(dir.error()));
  auto data = base::ReadFileLimited(base::Join(*dir, "auth.json"), kMaxCredentialsBytes);
  if (!data) return base::Fail(base::Error(std::string(kUnavailable)));
  AuthFile file;
  if (!base::Unmarshal(*data, file) || file.tokens.access_token.empty()) {
    return base::Fail(base::Error(std::string(kSignInRequired)));
  }
  return Credentials{std::move(file.tokens.access_token), std::move(file.tokens.account_id)};
}

// Reads the "exp" claim from the middle part of a three-part token without checking the signature.
// For "a.b.c" the dots are at 1 and 3, so "b" is decoded. A token in another form, or without the
// claim, counts as not expired; such a token is renewed only when the caller passes it as
// rejected.
bool expired(std::string_view token, const base::Clock& clock) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return false;
  }
  auto payload =
      base::Base64Decode(token.substr(first + 1, second - first - 1), base::kBase64RawUrl);
  if (!payload) return false;
  Claims claims;
  auto parsed = base::Parse(*payload);
  if (!parsed || !parsed->is_object() || !base::FromJson(*parsed, claims) || claims.exp == 0) {
    return false;
  }
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  // The margin makes a token count as expired shortly before its real end, and a token exactly at
  // the margin is already expired.
  return claims.exp <= now + kExpiryMargin.count();
}

base::Result<Credentials> auth(const base::Context& ctx, std::string_view rejectedToken,
                               base::Clock& clock) {
  // Held through the whole renewal. Callers that arrive with the same rejected token wait, then
  // find the new one in the file and return it without starting a second child.
  std::lock_guard lock(credentialsLock());
  auto creds = readCredentials();
  if (!creds) return creds;
  if (!expired(creds->accessToken, clock) &&
      (rejectedToken.empty() || creds->accessToken != rejectedToken)) {
    return creds;
  }
  return renew(ctx, rejectedToken, clock);
}

std::vector<std::string> extraCommandDirs(const std::optional<std::string>& home) {
  std::vector<std::string> dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  if (home && !home->empty()) {
    dirs.push_back(base::Join(*home, ".local", "bin"));
    dirs.push_back(base::Join(*home, ".npm-global", "bin"));
  }
  return dirs;
}

std::string childSearchPath(const std::string& pathVar, const std::string& executable,
                            std::vector<std::string> extraDirs) {
  // The command's own directory goes first among the additions, so the child can find programs
  // installed beside it. With "/usr/bin" and "/opt/x/codex" the result starts "/usr/bin:/opt/x";
  // existing entries keep precedence.
  if (base::IsAbs(executable)) extraDirs.insert(extraDirs.begin(), base::Dir(executable));
  std::string out = pathVar;
  for (const auto& d : extraDirs) {
    out += ':';
    out += d;
  }
  // An empty PATH would leave a leading colon, and an empty entry means the current directory.
  if (!out.empty() && out.front() == ':') out.erase(0, 1);
  return out;
}

base::Command cliCommand(std::vector<std::string> args) {
  auto extra = extraCommandDirs(homeDir());
  std::string executable = "codex";
  // PATH is tried first, then the extra directories in order. If none has the command, the bare
  // name stays and no error is raised here.
  if (auto found = base::LookPath("codex")) {
    executable = *found;
  } else {
    for (const auto& d : extra) {
      std::string candidate = base::Join(d, "codex");
      if (isExecutableFile(candidate)) {
        executable = candidate;
        break;
      }
    }
  }
  const char* path = std::getenv("PATH");
  base::Command cmd;
  cmd.argv.push_back(executable);
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  // The extra directories are moved away here, so this must come after the search above.
  cmd.Setenv("PATH", childSearchPath(path ? path : "", executable, std::move(extra)));
  return cmd;
}

}  // namespace lumect::provider::codex
