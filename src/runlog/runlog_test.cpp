#include "runlog/runlog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"

namespace lumect::runlog {
namespace {

namespace fs = std::filesystem;

// The text of a failed status, or "" for success (keeps the status alive while it is read).
std::string ErrText(const base::Status& s) {
  return s ? std::string() : s.error().Text();
}

class RunlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumect-runlog-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ + "/runs";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  std::string File(const std::string& id, const std::string& name) const {
    return base::Join(root_, id, name);
  }
  std::string Read(const std::string& path) const {
    auto text = base::ReadFile(path);
    return text ? *text : std::string();
  }
  std::vector<base::Json> Lines(const std::string& id) const {
    std::vector<base::Json> out;
    std::string text = Read(File(id, "events.jsonl"));
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      auto j = base::Parse(std::string_view(text).substr(pos, nl - pos));
      EXPECT_TRUE(j) << text;
      if (j) out.push_back(*j);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }
  base::Json Projection(const std::string& id) const {
    auto j = base::Parse(Read(File(id, "run.json")));
    return j ? *j : base::Json();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Every file of the ledger with its bytes, to show that a pass wrote nothing.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(root_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) out[e.path().string()] = Read(e.path().string());
    }
    return out;
  }

  std::string tmp_;
  std::string root_;
};

TEST_F(RunlogTest, LifecycleWritesLogAndProjection) {
  Store store(root_);
  runlog::Run run = NewRun("sess1", "turn1", "openai", "gpt", "/work");
  EXPECT_EQ(run.ID.size(), 36u);
  EXPECT_EQ(run.OwnerPID, ::getpid());
  ASSERT_TRUE(store.Create(run));

  auto lines = Lines(run.ID);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["type"], "run.created");
  EXPECT_EQ(lines[0]["sequence"], 1);
  EXPECT_EQ(lines[1]["type"], "run.started");
  EXPECT_EQ(lines[1]["sequence"], 2);
  EXPECT_FALSE(lines[0].contains("payload"));
  auto proj = Projection(run.ID);
  EXPECT_EQ(proj["status"], "running");
  EXPECT_EQ(proj["last_sequence"], 2);
  EXPECT_EQ(proj["usage"], base::Json::object());
  EXPECT_EQ(proj["finished_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(Mode(File(run.ID, "run.json")), 0600u);
  EXPECT_EQ(Mode(File(run.ID, "events.jsonl")), 0600u);
  EXPECT_EQ(Mode(base::Join(root_, run.ID)), 0700u);

  // A second Create fails and writes nothing.
  std::string before = Read(File(run.ID, "events.jsonl"));
  auto again = store.Create(run);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::ErrorKind::Exists)) << again.error().Text();
  EXPECT_EQ(Read(File(run.ID, "events.jsonl")), before);

  base::Json payload = {{"tool", "shell"}, {"note", "<a&b>"}};
  ASSERT_TRUE(store.Append(run, "tool.started", payload));
  EXPECT_EQ(run.LastSequence, 3u);
  EXPECT_EQ(Projection(run.ID)["last_sequence"], 3);
  std::string log = Read(File(run.ID, "events.jsonl"));
  EXPECT_NE(
      log.find(
          R"("type":"tool.started","payload":{"tool":"shell","note":"\u003ca\u0026b\u003e"}})"),
      std::string::npos)
      << log;

  auto terminalType = store.Append(run, "run.completed");
  ASSERT_FALSE(terminalType);
  EXPECT_EQ(terminalType.error().Text(), "runlog: use Terminal for terminal events");
  auto notTerminal = store.Terminal(run, "running", "", "");
  ASSERT_FALSE(notTerminal);
  EXPECT_EQ(notTerminal.error().Text(), "runlog: running is not terminal");

  ASSERT_TRUE(store.Terminal(run, "failed", "provider said no", "provider_error"));
  lines = Lines(run.ID);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3]["type"], "run.failed");
  EXPECT_EQ(base::Marshal(lines[3]["payload"]),
            R"({"error_class":"provider_error","reason":"provider said no"})");
  proj = Projection(run.ID);
  EXPECT_EQ(proj["status"], "failed");
  EXPECT_EQ(proj["reason"], "provider said no");
  EXPECT_EQ(proj["error_class"], "provider_error");
  EXPECT_NE(proj["finished_at"], "0001-01-01T00:00:00Z");

  // The same status again is a no-op; another status and appends are refused, nothing written.
  before = Read(File(run.ID, "events.jsonl"));
  EXPECT_TRUE(store.Terminal(run, "failed", "again", ""));
  auto conflict = store.Terminal(run, "completed", "", "");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Text(),
            "runlog: conflicting terminal state: have failed, requested completed");
  auto late = store.Append(run, "tool.completed");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(),
            "runlog: cannot append tool.completed after terminal state failed");
  EXPECT_EQ(Read(File(run.ID, "events.jsonl")), before);
  EXPECT_EQ(run.Reason, "provider said no");

  // A status outside the four is stored as given behind a "run.interrupted" event.
  runlog::Run other = NewRun("sess1", "turn2", "p", "m", "/w");
  ASSERT_TRUE(store.Create(other));
  ASSERT_TRUE(store.Terminal(other, "abandoned", "", ""));
  EXPECT_EQ(Lines(other.ID).back()["type"], "run.interrupted");
  EXPECT_EQ(Projection(other.ID)["status"], "abandoned");

  auto loaded = store.Load(run.ID);
  EXPECT_FALSE(loaded.err);
  EXPECT_EQ(loaded.run, run);
  EXPECT_EQ(loaded.events.size(), 4u);
  EXPECT_FALSE(loaded.partial);
}

TEST_F(RunlogTest, ProjectionFormat) {
  Store store(root_);
  runlog::Run run;
  run.SchemaVersion = 1;
  run.ID = "11111111-2222-4333-8444-555555555555";
  run.SessionID = "3fa8c2d1";
  run.Status = "running";
  run.CreatedAt = *base::ParseRFC3339("2026-12-15T10:00:00.5Z");
  run.StartedAt = run.CreatedAt;
  run.Usage.InputTokens = 12;
  run.Usage.CostUSD = 0.25;
  ASSERT_TRUE(store.Create(run));
  EXPECT_EQ(Read(File(run.ID, "run.json")),
            R"({
  "schema_version": 1,
  "id": "11111111-2222-4333-8444-555555555555",
  "session_id": "3fa8c2d1",
  "turn_id": "",
  "provider": "",
  "model": "",
  "working_dir": "",
  "created_at": "2026-12-15T10:00:00.5Z",
  "started_at": "2026-12-15T10:00:00.5Z",
  "finished_at": "0001-01-01T00:00:00Z",
  "status": "running",
  "usage": {
    "input_tokens": 12,
    "cost_usd": 0.25
  },
  "last_sequence": 2
})");
}

// run.json is written without a JSON tree; its bytes are still the tree's indented form.
TEST(RunlogJsonTest, ProjectionTextIsTheRunsIndentedJson) {
  runlog::Run started = NewRun("s", "t", "p", "m", "/w");
  std::vector<runlog::Run> runs(5, started);
  runs[0] = runlog::Run{};  // every field empty or zero: no owner_pid, zero times, empty usage
  runs[1].Status = std::string(kStatusFailed);
  runs[1].Reason = "ran \"out\" <of> \\ time\n\t\u2028";
  runs[1].ErrorClass = "caf\u00e9";
  runs[1].FinishedAt = *base::ParseRFC3339("2026-12-15T15:30:00.123456789+05:30");
  runs[2].Usage = Usage{1, 2, 3, 4, 5, 0.1};
  runs[2].LastSequence = 18446744073709551615ULL;
  runs[3].OwnerPID = -7;
  runs[3].SessionID = std::string("bad \xff\xfe bytes");
  runs[3].Usage.CostUSD = 1e-9;
  runs[4].WorkingDir = std::string("nul\0inside", 10);
  runs[4].Usage.CacheWriteTokens = 9;
  for (const runlog::Run& r : runs) {
    EXPECT_EQ(internal::ProjectionText(r), base::MarshalIndent(base::ToJson(r)));
  }
}

TEST_F(RunlogTest, InvalidRunsAndIds) {
  Store store(root_);
  runlog::Run empty = NewRun("s", "t", "p", "m", "/w");
  empty.ID = "";
  auto e1 = store.Create(empty);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Text(), "runlog: invalid new run");
  runlog::Run closed = NewRun("s", "t", "p", "m", "/w");
  closed.Status = "completed";
  ASSERT_FALSE(store.Create(closed));
  EXPECT_EQ(ErrText(store.Create(closed)), "runlog: invalid new run");

  for (std::string id : {"a/b", "../escape", "..", "."}) {
    SCOPED_TRACE(id);
    runlog::Run run = NewRun("s", "t", "p", "m", "/w");
    run.ID = id;
    EXPECT_EQ(ErrText(store.Create(run)), "runlog: invalid run id");
    EXPECT_EQ(ErrText(store.Append(run, "tool.started")), "runlog: invalid run id");
    EXPECT_EQ(ErrText(store.Terminal(run, "failed", "", "")), "runlog: invalid run id");
    EXPECT_EQ(ErrText(store.SavePartial(id, "a", "")), "runlog: invalid run id");
    EXPECT_EQ(ErrText(store.ClearPartial(id)), "runlog: invalid run id");
    EXPECT_EQ(run.LastSequence, 0u);
  }
  EXPECT_FALSE(fs::exists(tmp_ + "/escape"));
}

TEST_F(RunlogTest, PayloadAndTextLimits) {
  Store store(root_);
  runlog::Run run = NewRun("s", "t", "p", "m", "/w");
  ASSERT_TRUE(store.Create(run));
  // A JSON string of n bytes encodes to n + 2 bytes.
  ASSERT_TRUE(store.Append(run, "a.exact", base::Json(std::string(16382, 'x'))));
  ASSERT_TRUE(store.Append(run, "a.over", base::Json(std::string(16383, 'x'))));
  ASSERT_TRUE(store.Append(run, "a.none"));
  auto lines = Lines(run.ID);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2]["payload"].get<std::string>().size(), 16382u);
  EXPECT_EQ(base::Marshal(lines[3]["payload"]), R"({"truncated":true})");
  EXPECT_FALSE(lines[4].contains("payload"));

  // An invalid raw payload is an encoder failure: returned, nothing written.
  base::Json bad = base::RawJson("{not json");
  EXPECT_FALSE(store.Append(run, "a.bad", bad));
  EXPECT_EQ(Lines(run.ID).size(), 5u);
  EXPECT_EQ(run.LastSequence, 5u);

  std::string reason(10000, 'r');
  reason[10] = '\0';
  reason[20] = '\0';
  ASSERT_TRUE(store.Terminal(run, "failed", reason, std::string(3, '\0') + "cls"));
  std::string want(8192, 'r');
  EXPECT_EQ(run.Reason, want);
  EXPECT_EQ(run.ErrorClass, "cls");
  EXPECT_EQ(Projection(run.ID)["reason"], want);
  EXPECT_EQ(Lines(run.ID).back()["payload"]["reason"], want);

  // Cutting inside a character leaves an incomplete one, written as U+FFFD.
  ASSERT_TRUE(store.SavePartial(run.ID, std::string(8191, 'a') + "\xc3\xa9", "think"));
  auto loaded = store.Load(run.ID);
  ASSERT_TRUE(loaded.partial);
  EXPECT_EQ(loaded.partial->Assistant, std::string(8191, 'a') + "\xef\xbf\xbd");
  EXPECT_EQ(loaded.partial->Thinking, "think");
  EXPECT_EQ(Mode(File(run.ID, "partial.json")), 0600u);
  ASSERT_TRUE(store.ClearPartial(run.ID));
  EXPECT_FALSE(fs::exists(File(run.ID, "partial.json")));
  EXPECT_TRUE(store.ClearPartial(run.ID));
  // No temporary files stay behind.
  for (const auto& e : fs::directory_iterator(base::Join(root_, run.ID))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
  }
}

TEST_F(RunlogTest, LoadOfDamagedRuns) {
  Store store(root_);
  runlog::Run run = NewRun("s", "t", "p", "m", "/w");
  ASSERT_TRUE(store.Create(run));
  ASSERT_TRUE(store.Append(run, "tool.started"));

  // Half a line at the end: the events before it and the malformed-tail error.
  {
    std::string log = Read(File(run.ID, "events.jsonl"));
    ASSERT_TRUE(base::WriteFile(File(run.ID, "events.jsonl"), log + R"({"schema_version":1,"ru)"));
    auto loaded = store.Load(run.ID);
    EXPECT_EQ(loaded.events.size(), 3u);
    ASSERT_TRUE(loaded.err);
    EXPECT_TRUE(loaded.err->Text().starts_with("malformed event tail after sequence 3: "))
        << loaded.err->Text();
    EXPECT_EQ(loaded.run, run);
    ASSERT_TRUE(base::WriteFile(File(run.ID, "events.jsonl"), log));
  }
  // A lost projection is rebuilt from the log.
  {
    std::string proj = Read(File(run.ID, "run.json"));
    ASSERT_EQ(::unlink(File(run.ID, "run.json").c_str()), 0);
    auto loaded = store.Load(run.ID);
    ASSERT_TRUE(loaded.err);
    EXPECT_TRUE(base::Is(*loaded.err, base::ErrorKind::NotFound)) << loaded.err->Text();
    EXPECT_EQ(loaded.run.ID, run.ID);
    EXPECT_EQ(loaded.run.Status, "running");
    EXPECT_EQ(loaded.run.OwnerPID, 0);
    EXPECT_EQ(loaded.run.SessionID, "");
    EXPECT_EQ(loaded.run.LastSequence, 3u);
    EXPECT_EQ(loaded.run.CreatedAt, loaded.events.front().Timestamp);
    ASSERT_TRUE(base::WriteFile(File(run.ID, "run.json"), proj));
  }
  // A projection without a log: the record, no events, the open error.
  {
    ASSERT_EQ(::unlink(File(run.ID, "events.jsonl").c_str()), 0);
    ASSERT_TRUE(base::WriteFile(File(run.ID, "partial.json"), "{broken"));
    auto loaded = store.Load(run.ID);
    ASSERT_TRUE(loaded.err);
    EXPECT_TRUE(base::Is(*loaded.err, base::ErrorKind::NotFound));
    EXPECT_EQ(loaded.run, run);
    EXPECT_TRUE(loaded.events.empty());
    EXPECT_FALSE(loaded.partial);
  }
  // A line over the limit is left out; the events after it are read.
  {
    runlog::Run big = NewRun("s", "t", "p", "m", "/w");
    ASSERT_TRUE(store.Create(big));
    std::string log = Read(File(big.ID, "events.jsonl"));
    ASSERT_TRUE(base::WriteFile(File(big.ID, "events.jsonl"),
                                log + std::string(kMaxEventLineBytes + 1, ' ') + "\n"));
    ASSERT_TRUE(store.Append(big, "tool.started"));
    auto loaded = store.Load(big.ID);
    ASSERT_EQ(loaded.events.size(), 3u);
    EXPECT_EQ(loaded.events[2].Type, "tool.started");
    ASSERT_TRUE(loaded.err);
    EXPECT_TRUE(base::Is(*loaded.err, base::ErrorKind::TooLarge)) << loaded.err->Text();
  }
  // Unreadable lines inside the log: the events after them are kept, except one that goes back
  // in the numbering; the error names the first of them.
  {
    runlog::Run mid = NewRun("s", "t", "p", "m", "/w");
    ASSERT_TRUE(store.Create(mid));
    std::string log = Read(File(mid.ID, "events.jsonl"));
    std::string first = log.substr(0, log.find('\n') + 1);
    ASSERT_TRUE(base::WriteFile(File(mid.ID, "events.jsonl"), log + "not json\n\n" + first));
    ASSERT_TRUE(store.Append(mid, "tool.started"));
    auto loaded = store.Load(mid.ID);
    ASSERT_EQ(loaded.events.size(), 3u);
    EXPECT_EQ(loaded.events[2].Type, "tool.started");
    EXPECT_EQ(loaded.events[2].Sequence, 3u);
    ASSERT_TRUE(loaded.err);
    EXPECT_TRUE(loaded.err->Text().starts_with("malformed event line after sequence 2: "))
        << loaded.err->Text();
  }
}

// ---- recovery ----

TEST_F(RunlogTest, RecoverClosesTheRunOfAKilledProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Store store(root_);
    runlog::Run run = NewRun("sess", "turn", "p", "m", "/w");
    bool ok = store.Create(run) && store.Append(run, "inference.started") &&
              store.Append(run, "tool.started", base::Json{{"name", "shell"}}) &&
              store.SavePartial(run.ID, "half an answ", "");
    // A projection write the kill cuts short.
    ok = ok && base::CreateTempFile(File(run.ID, ".tmp-run-"));
    // The write the kill cut short.
    int fd = ::open(File(run.ID, "events.jsonl").c_str(), O_WRONLY | O_APPEND);
    ok = ok && fd >= 0 && ::write(fd, "{\"schema_version\":1,\"run_id\":\"", 30) == 30;
    std::string msg = ok ? run.ID : std::string("fail");
    if (::write(ready[1], msg.data(), msg.size()) < 0) ::_exit(1);
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char buf[64] = {};
  ssize_t n = ::read(ready[0], buf, sizeof buf);
  ::close(ready[0]);
  ASSERT_EQ(n, 36) << std::string(buf, n > 0 ? n : 0);
  std::string id(buf, 36);

  Store store(root_);
  // While its owner lives, the run is left alone.
  auto temps = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(base::Join(root_, id))) {
      n += e.path().filename().string().starts_with(".tmp-run-");
    }
    return n;
  };
  auto live = store.Recover();
  EXPECT_FALSE(live.err);
  EXPECT_TRUE(live.recoveries.empty());
  EXPECT_EQ(Projection(id)["status"], "running");
  EXPECT_EQ(temps(), 1u);  // its writer is still at work

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wstatus));

  auto result = store.Recover();
  ASSERT_FALSE(result.err) << result.err->Text();
  ASSERT_EQ(result.recoveries.size(), 1u);
  EXPECT_EQ(result.recoveries[0], (Recovery{id, "tool.started", "interrupted",
                                            "recovered stale run without replaying work"}));
  auto lines = Lines(id);  // every line parses: the torn one is gone
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4]["type"], "run.interrupted");
  EXPECT_EQ(lines[4]["sequence"], 5);
  EXPECT_EQ(lines[4]["payload"]["error_class"], "startup_recovery");
  auto proj = Projection(id);
  EXPECT_EQ(proj["status"], "interrupted");
  EXPECT_EQ(proj["error_class"], "startup_recovery");
  EXPECT_EQ(proj["reason"], "recovered stale run without replaying work");
  EXPECT_EQ(proj["last_sequence"], 5);
  EXPECT_EQ(proj["session_id"], "sess");
  EXPECT_TRUE(fs::exists(File(id, "partial.json")));  // kept beside the closed run
  EXPECT_EQ(temps(), 0u);

  auto before = Snapshot();
  auto second = store.Recover();
  EXPECT_FALSE(second.err);
  EXPECT_TRUE(second.recoveries.empty());
  EXPECT_EQ(Snapshot(), before);
}

// A step's grouped events are in the log at once; the projection and the flushes wait for the
// checkpoint; a killed writer loses none of them, and recovery brings the projection up to date.
TEST_F(RunlogTest, GroupedEventsAreDurableAtTheCheckpoint) {
  std::mutex mu;
  std::vector<std::string> synced;
  bool failEvents = false;
  Store store(root_, [&](const std::string& path) -> base::Status {
    std::lock_guard lock(mu);
    synced.push_back(path);
    if (failEvents && path.ends_with("events.jsonl")) {
      return base::Fail(base::Error::FromErrno(EIO, "sync", path));
    }
    return base::Ok();
  });
  auto syncedNow = [&] {
    std::lock_guard lock(mu);
    return synced;
  };
  // The folder is flushed last of a batch: once it is, the batch is done.
  auto waitForFolder = [&](const std::string& dir) {
    for (int i = 0; i < 400; ++i) {
      auto got = syncedNow();
      if (std::find(got.begin(), got.end(), dir) != got.end()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  runlog::Run run = NewRun("s", "t", "p", "m", "/w");
  ASSERT_TRUE(store.Create(run));
  ASSERT_TRUE(store.Checkpoint(run));  // nothing grouped yet: nothing written
  const std::string before = Read(File(run.ID, "run.json"));
  waitForFolder(base::Join(root_, run.ID));
  {
    std::lock_guard lock(mu);
    synced.clear();
  }
  ASSERT_TRUE(store.AppendGrouped(run, "inference.started"));
  ASSERT_TRUE(store.AppendGrouped(run, "tool.requested", base::Json{{"name", "shell"}}));
  EXPECT_EQ(Lines(run.ID).size(), 4u);
  EXPECT_EQ(Read(File(run.ID, "run.json")), before);
  EXPECT_FALSE(store.AppendGrouped(run, "run.completed"));  // terminal events go through Terminal

  ASSERT_TRUE(store.Checkpoint(run));
  EXPECT_EQ(Projection(run.ID)["last_sequence"], 4);
  // The flusher runs behind: one flush of each of the step's three paths, for two events.
  waitForFolder(base::Join(root_, run.ID));
  const std::vector<std::string> want = {File(run.ID, "events.jsonl"), File(run.ID, "run.json"),
                                         base::Join(root_, run.ID)};
  auto got = syncedNow();
  for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
  EXPECT_EQ(got.size(), 3u);

  // A failed flush is told by a later grouped append or checkpoint.
  {
    std::lock_guard lock(mu);
    failEvents = true;
  }
  base::Status st = base::Ok();
  for (int i = 0; i < 400 && st; ++i) {
    st = store.AppendGrouped(run, "tool.started");
    if (st) st = store.Checkpoint(run);
    if (st) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(st) << "the failed flush was never told";
  EXPECT_NE(st.error().Text().find("events.jsonl"), std::string::npos) << st.error().Text();
}

// Held lines reach the log with the next line written, at FlushLog, before this Store reads the
// log, and when it goes; their numbers run on as if each had been written at once.
TEST_F(RunlogTest, HeldLinesReachTheLogAtTheNextWrite) {
  runlog::Run run = NewRun("s", "t", "p", "m", "/w");
  std::string id;
  {
    Store store(root_);
    ASSERT_TRUE(store.Create(run));
    id = run.ID;
    ASSERT_TRUE(store.AppendHeld(run, "inference.started"));
    ASSERT_TRUE(store.AppendHeld(run, "tool.requested", base::Json{{"name", "shell"}}));
    EXPECT_EQ(run.LastSequence, 4u);
    EXPECT_EQ(Lines(id).size(), 2u);
    EXPECT_FALSE(store.AppendHeld(run, "run.completed"));

    ASSERT_TRUE(store.AppendGrouped(run, "tool.started"));  // with the held ones, in order
    ASSERT_TRUE(store.FlushLog(run));
    auto lines = Lines(id);
    ASSERT_EQ(lines.size(), 5u);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["sequence"], i + 1);
    EXPECT_EQ(lines[3]["payload"]["name"], "shell");

    ASSERT_TRUE(store.AppendHeld(run, "usage.updated"));
    ASSERT_TRUE(store.FlushLog(run));
    EXPECT_EQ(Lines(id).size(), 6u);

    ASSERT_TRUE(store.AppendHeld(run, "inference.started"));
    auto loaded = store.Load(id);  // reads what the store holds too
    ASSERT_EQ(loaded.events.size(), 7u);
    EXPECT_EQ(loaded.events.back().Type, "inference.started");

    ASSERT_TRUE(store.AppendHeld(run, "inference.completed"));
    ASSERT_TRUE(store.Checkpoint(run));
    EXPECT_EQ(Lines(id).size(), 8u);
    EXPECT_EQ(Projection(id)["last_sequence"], 8);

    ASSERT_TRUE(store.AppendHeld(run, "assistant.completed"));
  }
  // The Store went with a line held: it is in the log, numbered on.
  auto lines = Lines(id);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[8]["type"], "assistant.completed");
  EXPECT_EQ(lines[8]["sequence"], 9);
}

// A held line whose log was replaced under the run goes where it was added, and a log that can
// no longer be opened fails the next held line at once.
TEST_F(RunlogTest, HeldLinesFollowTheLogTheyWereAddedTo) {
  Store store(root_);
  runlog::Run run = NewRun("s", "t", "p", "m", "/w");
  ASSERT_TRUE(store.Create(run));
  ASSERT_TRUE(store.AppendHeld(run, "inference.started"));
  const std::string log = File(run.ID, "events.jsonl");
  const std::string moved = root_ + "/moved.jsonl";
  ASSERT_EQ(::rename(log.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
  EXPECT_FALSE(store.AppendHeld(run, "inference.completed"));
  std::string text = Read(moved);
  EXPECT_NE(text.find("inference.started"), std::string::npos) << text;
  EXPECT_EQ(text.find("inference.completed"), std::string::npos) << text;
}

// Whatever leads to a running run's log may be moved or removed under it: its next event goes to
// the log its name now leads to, and so do the ones after it.
TEST_F(RunlogTest, EventsFollowTheLogsNameWhenItsPathChanges) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> change;
  };
  const std::vector<Case> cases = {
      {"log moved",
       [&](const std::string& id) { fs::rename(File(id, "events.jsonl"), tmp_ + "/moved.jsonl"); }},
      {"run folder moved",
       [&](const std::string& id) { fs::rename(base::Join(root_, id), tmp_ + "/moved-run"); }},
      {"ledger removed", [&](const std::string&) { fs::remove_all(root_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ + "/moved.jsonl");
    fs::remove_all(tmp_ + "/moved-run");
    Store store(root_);
    runlog::Run run = NewRun("s", "t", "p", "m", "/w");
    ASSERT_TRUE(store.Create(run));
    ASSERT_TRUE(store.AppendGrouped(run, "before"));
    c.change(run.ID);
    ASSERT_TRUE(store.AppendGrouped(run, "after"));
    ASSERT_TRUE(store.AppendHeld(run, "later"));
    ASSERT_TRUE(store.Checkpoint(run));
    std::vector<std::string> types;
    for (const auto& line : Lines(run.ID)) types.push_back(line.value("type", ""));
    EXPECT_EQ(types, (std::vector<std::string>{"after", "later"}));
  }
}

// A run folder removed under a running run is made again by its next projection.
TEST_F(RunlogTest, ProjectionMakesARemovedRunFolderAgain) {
  Store store(root_);
  runlog::Run run = NewRun("s", "t", "p", "m", "/w");
  ASSERT_TRUE(store.Create(run));
  ASSERT_TRUE(store.AppendHeld(run, "inference.started"));
  fs::remove_all(base::Join(root_, run.ID));
  ASSERT_TRUE(store.Checkpoint(run)) << "the held line goes to the open log, then run.json";
  EXPECT_EQ(Projection(run.ID)["last_sequence"], 3);
}

// Each log line is written as the event's own JSON form would write it, whatever its texts hold,
// whether the run's log is kept open (its owner) or opened for one write (a recovery pass).
TEST_F(RunlogTest, EventLinesAreTheEventsJsonForm) {
  const std::vector<base::Json> payloads = {
      base::Json{{"name", "<tag> & \"quote\" \\ back"}},
      base::Json{{"text", "caf\u00e9 \u2028 line\u2029 tab\t nl\n"}},
      base::Json{{"bad", std::string("a\xff\xfe b")}, {"n", 3}, {"x", 0.25}},
      base::Json{
          {"nested", {{"list", {1, "two", nullptr, true}}}, {"empty", base::Json::object()}}},
  };
  Store store(root_);
  runlog::Run run = NewRun("s", "t", "p", "m", "/w");
  ASSERT_TRUE(store.Create(run));
  for (const auto& p : payloads) ASSERT_TRUE(store.AppendGrouped(run, "tool.requested", p));
  ASSERT_TRUE(store.Append(run, "inference.started"));
  ASSERT_TRUE(store.Terminal(run, kStatusCompleted, "done <ok>", ""));

  std::string text = Read(File(run.ID, "events.jsonl"));
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(text.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 2 + payloads.size() + 2);
  for (size_t i = 0; i < lines.size(); ++i) {
    Event ev;
    ASSERT_TRUE(base::Unmarshal(lines[i], ev)) << lines[i];
    // A payload is stored as its compact text (decoding would unescape it).
    if (i >= 2 && i < 2 + payloads.size())
      ev.Payload = base::RawJson(base::Marshal(payloads[i - 2]));
    EXPECT_EQ(lines[i], base::Marshal(base::ToJson(ev)));
  }
  EXPECT_EQ(base::Parse(lines[2])->at("payload"), payloads[0]);
  EXPECT_EQ(base::Parse(lines[3])->at("payload"), payloads[1]);
}

// A writer killed after two grouped events and no checkpoint loses none of them.
TEST_F(RunlogTest, GroupedEventsSurviveAKill) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Store own(root_);
    runlog::Run r = NewRun("sess", "turn", "p", "m", "/w");
    bool ok = own.Create(r) && own.AppendGrouped(r, "inference.started") &&
              own.AppendGrouped(r, "tool.requested");
    std::string msg = ok ? r.ID : std::string("fail");
    if (::write(ready[1], msg.data(), msg.size()) < 0) ::_exit(1);
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char buf[64] = {};
  ssize_t n = ::read(ready[0], buf, sizeof buf);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_EQ(n, 36) << std::string(buf, n > 0 ? n : 0);
  const std::string id(buf, 36);
  EXPECT_EQ(Projection(id)["last_sequence"], 2);
  Store fresh(root_);
  auto result = fresh.Recover();
  ASSERT_FALSE(result.err) << result.err->Text();
  ASSERT_EQ(result.recoveries.size(), 1u);
  EXPECT_EQ(result.recoveries[0].FormerBoundary, "tool.requested");
  auto lines = Lines(id);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4]["type"], "run.interrupted");
  EXPECT_EQ(Projection(id)["last_sequence"], 5);
}

// One case per row of the recovery decision table, plus the damaged shapes recovery must mend.
TEST_F(RunlogTest, RecoverDecisionTable) {
  struct Case {
    std::string name;
    std::string status;  // the projection's; empty: no run.json
    std::vector<std::string> types;
    bool recovered;
    std::string outcome;
    std::string diagnostic;
    std::string errorClass;
    std::string appended;             // the event recovery adds, or empty
    std::string tail = {};            // bytes after the last complete line
    uint64_t projectionSequence = 0;  // 0: the log's last
    int garbageBefore = -1;           // an unreadable line before this event, if any
  };
  const std::string C = "run.created", S = "run.started", T = "tool.started",
                    X = "cancellation.requested", RC = "run.completed", RF = "run.failed",
                    RI = "run.interrupted";
  const std::string pending = "recovered pending cancellation",
                    stale = "recovered stale run without replaying work",
                    repaired = "repaired projection from durable terminal event",
                    conflict = "conflicting terminal events; repaired as interrupted";
  const std::vector<Case> cases = {
      {"running, pending cancellation",
       "running",
       {C, S, X, T},
       true,
       "cancelled",
       pending,
       "startup_recovery",
       "run.cancelled"},
      {"running, no terminal event",
       "running",
       {C, S, T},
       true,
       "interrupted",
       stale,
       "startup_recovery",
       "run.interrupted"},
      {"running, one terminal event",
       "running",
       {C, S, T, RC},
       true,
       "completed",
       repaired,
       "startup_recovery",
       ""},
      {"running, conflicting terminal events",
       "running",
       {C, S, RC, RF},
       true,
       "interrupted",
       conflict,
       "startup_recovery",
       "run.interrupted"},
      {"running, repeated terminal events",
       "running",
       {C, S, RF, RF},
       true,
       "interrupted",
       stale,
       "startup_recovery",
       "run.interrupted"},
      {"terminal, consistent", "completed", {C, S, RC}, false},
      {"terminal, no terminal event, pending cancellation",
       "completed",
       {C, S, X},
       true,
       "interrupted",
       pending,
       "ledger_corruption",
       "run.interrupted"},
      {"terminal, no terminal event",
       "completed",
       {C, S, T},
       true,
       "interrupted",
       stale,
       "ledger_corruption",
       "run.interrupted"},
      {"terminal, different durable status",
       "completed",
       {C, S, RF},
       true,
       "interrupted",
       repaired,
       "ledger_corruption",
       "run.interrupted"},
      {"terminal, several events, last agrees", "completed", {C, S, RF, RC}, false},
      // Known closed by its log's last line: the lines before it are not read.
      {"terminal, an unreadable line before the end",
       "completed",
       {C, S, T, RC},
       false,
       "",
       "",
       "",
       "",
       "",
       0,
       2},
      {"terminal, as an earlier pass left it", "interrupted", {C, S, RC, RF, RI}, false},
      {"terminal, several events, last differs",
       "failed",
       {C, S, RC, RC},
       true,
       "interrupted",
       stale,
       "ledger_corruption",
       "run.interrupted"},
      {"terminal, several conflicting, last differs",
       "failed",
       {C, S, RC, RI},
       true,
       "interrupted",
       conflict,
       "ledger_corruption",
       "run.interrupted"},
      {"no projection",
       "",
       {C, S, T},
       true,
       "interrupted",
       stale,
       "startup_recovery",
       "run.interrupted"},
      {"half-written last line",
       "running",
       {C, S, T},
       true,
       "interrupted",
       stale,
       "startup_recovery",
       "run.interrupted",
       R"({"schema_version":1,"run_id":"x","seq)"},
      {"lines that cannot be read or go back in the numbering are dropped",
       "running",
       {C, S},
       true,
       "interrupted",
       stale,
       "startup_recovery",
       "run.interrupted",
       "garbage\n" + std::string(R"({"type":"x"})") + "\n"},
      {"valid events after an unreadable line are kept",
       "running",
       {C, S, T, X},
       true,
       "cancelled",
       pending,
       "startup_recovery",
       "run.cancelled",
       "",
       0,
       2},
      {"a terminal event after an unreadable line still ends the run",
       "running",
       {C, S, T, RC},
       true,
       "completed",
       repaired,
       "startup_recovery",
       "",
       "",
       0,
       3},
      {"projection ahead of the log",
       "running",
       {C, S, T},
       true,
       "interrupted",
       stale,
       "startup_recovery",
       "run.interrupted",
       "",
       10},
  };

  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = fmt::format("{}/case{}", tmp_, k++);
    std::string id = fmt::format("00000000-0000-4000-8000-{:012}", k);
    std::string dir = base::Join(root, id);
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    std::string log;
    uint64_t seq = 0;
    auto when = *base::ParseRFC3339("2026-12-15T10:00:00Z");
    for (const auto& type : c.types) {
      if (static_cast<int>(seq) == c.garbageBefore)
        log += R"({"schema_version":1,"ru)"
               "\n";
      Event ev{1, id, ++seq, when, type, {}};
      if (IsTerminalEventType(type))
        ev.Payload = base::RawJson(R"({"error_class":"","reason":""})");
      log += base::Marshal(base::ToJson(ev)) + "\n";
    }
    ASSERT_TRUE(base::WriteFile(base::Join(dir, "events.jsonl"), log + c.tail, 0600));
    if (!c.status.empty()) {
      runlog::Run run;
      run.SchemaVersion = 1;
      run.ID = id;
      run.SessionID = "sess";
      run.Status = c.status;
      run.CreatedAt = when;
      run.StartedAt = when;
      run.LastSequence = c.projectionSequence ? c.projectionSequence : seq;
      ASSERT_TRUE(
          base::WriteFile(base::Join(dir, "run.json"), base::MarshalIndent(base::ToJson(run))));
    }
    std::string untouched = Read(base::Join(dir, "events.jsonl"));

    Store store(root);
    auto result = store.Recover();
    ASSERT_FALSE(result.err) << result.err->Text();
    if (!c.recovered) {
      EXPECT_TRUE(result.recoveries.empty());
      EXPECT_EQ(Read(base::Join(dir, "events.jsonl")), untouched);
      continue;
    }
    ASSERT_EQ(result.recoveries.size(), 1u);
    EXPECT_EQ(result.recoveries[0], (Recovery{id, c.types.back(), c.outcome, c.diagnostic}));

    auto loaded = store.Load(id);
    EXPECT_FALSE(loaded.err) << loaded.err->Text();
    EXPECT_EQ(loaded.run.Status, c.outcome);
    EXPECT_EQ(loaded.run.ErrorClass, c.errorClass);
    EXPECT_EQ(loaded.run.Reason, c.diagnostic);
    EXPECT_FALSE(loaded.run.FinishedAt.IsZero());
    EXPECT_EQ(loaded.run.SessionID, c.status.empty() ? "" : "sess");
    size_t want = c.types.size() + (c.appended.empty() ? 0 : 1);
    ASSERT_EQ(loaded.events.size(), want);
    if (!c.appended.empty()) {
      const Event& last = loaded.events.back();
      EXPECT_EQ(last.Type, c.appended);
      uint64_t base = std::max<uint64_t>(seq, c.projectionSequence);
      EXPECT_EQ(last.Sequence, base + 1);
      EXPECT_EQ(loaded.run.LastSequence, base + 1);
      EXPECT_EQ(base::Marshal(base::Json::parse(last.Payload.Text())),
                base::Marshal(base::Json{{"error_class", c.errorClass}, {"reason", c.diagnostic}}));
    }
    EXPECT_EQ(Mode(base::Join(dir, "run.json")), 0600u);

    // Recovery is done with the run: the next start changes nothing.
    std::map<std::string, std::string> before;
    for (const char* f : {"run.json", "events.jsonl"}) before[f] = Read(base::Join(dir, f));
    auto second = store.Recover();
    EXPECT_FALSE(second.err);
    EXPECT_TRUE(second.recoveries.empty());
    for (const auto& [f, text] : before) EXPECT_EQ(Read(base::Join(dir, f)), text) << f;
  }
}

TEST_F(RunlogTest, RecoverSkipsWhatItCannotOrMustNotTouch) {
  Store missing(root_);
  auto none = missing.Recover();
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.recoveries.empty());
  auto noneListed = missing.List();
  ASSERT_TRUE(noneListed);
  EXPECT_TRUE(noneListed->empty());

  Store store(root_);
  runlog::Run mine = NewRun("s", "t", "p", "m", "/w");  // owned by this live process
  ASSERT_TRUE(store.Create(mine));
  // Owned by this process too, through the lock alone (no owner process id recorded).
  runlog::Run locked = NewRun("s", "t", "p", "m", "/w");
  locked.OwnerPID = 0;
  ASSERT_TRUE(store.Create(locked));
  ASSERT_TRUE(base::MkdirAll(root_ + "/empty-folder"));
  ASSERT_TRUE(base::WriteFile(root_ + "/stray-file", "x"));
  runlog::Run dead = NewRun("s", "t", "p", "m", "/w");
  dead.OwnerPID = 0;
  {
    Store gone(root_);  // its lock goes with it
    ASSERT_TRUE(gone.Create(dead));
  }
  auto before = Snapshot();
  auto result = store.Recover();
  ASSERT_FALSE(result.err);
  ASSERT_EQ(result.recoveries.size(), 1u);
  EXPECT_EQ(result.recoveries[0].RunID, dead.ID);
  EXPECT_EQ(Read(File(mine.ID, "events.jsonl")), before[File(mine.ID, "events.jsonl")]);
  EXPECT_EQ(Read(File(mine.ID, "run.json")), before[File(mine.ID, "run.json")]);
  EXPECT_EQ(Read(File(locked.ID, "events.jsonl")), before[File(locked.ID, "events.jsonl")]);

  // Closing a run gives up its lock; the next pass finds it consistent.
  ASSERT_TRUE(store.Terminal(locked, "completed", "", ""));
  auto after = store.Recover();
  ASSERT_FALSE(after.err);
  EXPECT_TRUE(after.recoveries.empty());

  EXPECT_FALSE(internal::processAlive(0));
  EXPECT_FALSE(internal::processAlive(-5));
  EXPECT_TRUE(internal::processAlive(::getpid()));
  EXPECT_TRUE(internal::processAlive(1));  // init: alive, whether or not we may signal it
}

TEST_F(RunlogTest, RecoveriesAreSortedByRunId) {
  std::vector<std::string> ids;
  {
    Store writer(root_);
    for (int i = 0; i < 3; ++i) {
      runlog::Run run = NewRun("s", "t", "p", "m", "/w");
      run.OwnerPID = 0;
      ASSERT_TRUE(writer.Create(run));
      ids.push_back(run.ID);
    }
  }
  Store store(root_);
  std::sort(ids.begin(), ids.end());
  auto result = store.Recover();
  ASSERT_EQ(result.recoveries.size(), 3u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(result.recoveries[i].RunID, ids[i]);
}

// A pass reads a closed run once: later passes, and the lookup of the newest recovered run, pass
// it by unread, while every run that is still open, or new, is read as before. A list that is
// not whole is not trusted.
TEST_F(RunlogTest, ClosedRunsAreReadByOnePass) {
  const std::string settled = root_ + "/.settled";
  Store store(root_);
  runlog::Run done = NewRun("s", "t", "p", "m", "/w");
  ASSERT_TRUE(store.Create(done));
  ASSERT_TRUE(store.Terminal(done, "completed", "", ""));
  runlog::Run open = NewRun("s", "t", "p", "m", "/w");  // its owner lives until `owner` goes
  open.OwnerPID = 0;
  auto owner = std::make_unique<Store>(root_);
  ASSERT_TRUE(owner->Create(open));
  runlog::Run dead = NewRun("s", "t", "p", "m", "/w");
  dead.OwnerPID = 0;
  {
    Store gone(root_);
    ASSERT_TRUE(gone.Create(dead));
  }
  // Left by a killed writer of the list (a process id above any the kernel gives out).
  const std::string strayTemp = root_ + "/.tmp-settled-4194305-0123456789abcdef";
  ASSERT_TRUE(base::WriteFile(strayTemp, "lumect settled"));

  auto first = store.Recover();
  ASSERT_FALSE(first.err) << first.err->Text();
  ASSERT_EQ(first.recoveries.size(), 1u);
  EXPECT_EQ(first.recoveries[0].RunID, dead.ID);
  EXPECT_FALSE(fs::exists(strayTemp));
  const std::string list = Read(settled);
  EXPECT_NE(list.find("- " + done.ID + "\n"), std::string::npos) << list;
  EXPECT_NE(list.find("r " + dead.ID + "\n"), std::string::npos) << list;
  EXPECT_EQ(list.find(open.ID), std::string::npos) << list;
  EXPECT_EQ(Mode(settled), 0600u);

  // The closed runs are not read again: not even a log that no longer ends as the run did.
  const std::string doneLog = Read(File(done.ID, "events.jsonl"));
  ASSERT_TRUE(base::WriteFile(File(done.ID, "events.jsonl"),
                              doneLog.substr(0, doneLog.rfind('\n', doneLog.size() - 2) + 1)));
  auto before = Snapshot();
  auto second = store.Recover();
  ASSERT_FALSE(second.err);
  EXPECT_TRUE(second.recoveries.empty());
  EXPECT_EQ(Snapshot(), before);
  auto noticed = store.NewestRecovered("s");
  ASSERT_TRUE(noticed);
  ASSERT_TRUE(*noticed);
  EXPECT_EQ((*noticed)->ID, dead.ID);

  // The open run is read at every pass, and closed once its owner is gone.
  owner.reset();
  runlog::Run late = NewRun("s", "t", "p", "m", "/w");
  late.OwnerPID = 0;
  {
    Store gone(root_);
    ASSERT_TRUE(gone.Create(late));
  }
  auto third = store.Recover();
  ASSERT_FALSE(third.err);
  ASSERT_EQ(third.recoveries.size(), 2u);
  std::set<std::string> closed = {third.recoveries[0].RunID, third.recoveries[1].RunID};
  EXPECT_EQ(closed, (std::set<std::string>{open.ID, late.ID}));
  EXPECT_NE(Read(settled).find("r " + open.ID + "\n"), std::string::npos);

  // A list cut short, damaged or of another form counts for nothing: every run is read.
  const std::string whole = Read(settled);
  for (const std::string& broken : {whole.substr(0, whole.size() - 4), whole + "- extra\n",
                                    "lumect settled runs 1\n- " + done.ID + "\nx y\nend\n",
                                    "lumect settled runs 2\n- " + done.ID + "\nend\n"}) {
    SCOPED_TRACE(broken);
    ASSERT_TRUE(base::WriteFile(settled, broken));
    auto again = store.Recover();
    ASSERT_FALSE(again.err);
    ASSERT_EQ(again.recoveries.size(), 1u);
    EXPECT_EQ(again.recoveries[0].RunID, done.ID);
    EXPECT_EQ(again.recoveries[0].Outcome, "interrupted");
    EXPECT_EQ(Projection(done.ID)["error_class"], "ledger_corruption");
    // Damaged again for the next case, and the list kept as it is.
    ASSERT_TRUE(base::WriteFile(File(done.ID, "events.jsonl"),
                                doneLog.substr(0, doneLog.rfind('\n', doneLog.size() - 2) + 1)));
    ASSERT_TRUE(
        base::WriteFile(File(done.ID, "run.json"), base::MarshalIndent(base::ToJson(done))));
  }

  // A run that is gone leaves the list.
  ASSERT_TRUE(base::WriteFile(settled, whole));
  fs::remove_all(base::Join(root_, late.ID));
  auto fourth = store.Recover();
  ASSERT_FALSE(fourth.err);
  EXPECT_TRUE(fourth.recoveries.empty());
  EXPECT_EQ(Read(settled).find(late.ID), std::string::npos);
  EXPECT_NE(Read(settled).find(done.ID), std::string::npos);
}

TEST_F(RunlogTest, ListBySessionNewestFirst) {
  Store store(root_);
  auto at = [](const char* t) { return *base::ParseRFC3339(t); };
  struct Seed {
    const char* session;
    const char* created;
  };
  std::vector<std::string> ids;
  for (Seed s : {Seed{"a", "2026-01-01T00:00:01Z"}, Seed{"b", "2026-01-01T00:00:02Z"},
                 Seed{"a", "2026-01-01T00:00:03Z"}, Seed{"a", "2026-01-01T00:00:00Z"}}) {
    runlog::Run run = NewRun(s.session, "t", "p", "m", "/w");
    run.CreatedAt = at(s.created);
    ASSERT_TRUE(store.Create(run));
    ids.push_back(run.ID);
  }
  runlog::Run damaged = NewRun("a", "t", "p", "m", "/w");
  ASSERT_TRUE(store.Create(damaged));
  ASSERT_TRUE(base::WriteFile(File(damaged.ID, "run.json"), "{\"id\": 5"));

  auto runs = store.List("a");
  ASSERT_TRUE(runs) << runs.error().Text();
  std::vector<std::string> got;
  for (const auto& r : *runs) got.push_back(r.ID);
  EXPECT_EQ(got, (std::vector<std::string>{ids[2], ids[0], ids[3]}));

  auto all = store.List();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().ID, ids[2]);
}

TEST_F(RunlogTest, NewestRecoveredIsTheFirstRecoveredRunListed) {
  Store store(root_);
  auto at = [](const char* t) { return *base::ParseRFC3339(t); };
  struct Seed {
    const char* session;
    const char* created;
    const char* errorClass;
    const char* reason;
  };
  auto firstListed = [&](std::string_view session) -> std::optional<std::string> {
    auto runs = store.List(session);
    EXPECT_TRUE(runs);
    for (const auto& r : *runs) {
      if (r.ErrorClass == kErrorClassStartupRecovery || r.ErrorClass == kErrorClassLedgerCorruption)
        return r.ID;
    }
    return std::nullopt;
  };
  auto newest = [&](std::string_view session) -> std::optional<std::string> {
    auto got = store.NewestRecovered(session);
    EXPECT_TRUE(got) << got.error().Text();
    if (!*got) return std::nullopt;
    return (*got)->ID;
  };
  EXPECT_EQ(newest("a"), std::nullopt);  // no ledger folder yet
  std::vector<std::string> ids;
  for (Seed s : {Seed{"a", "2026-01-01T00:00:01Z", "startup_recovery", "stale"},
                 Seed{"a", "2026-01-01T00:00:03Z", "ledger_corruption", "repaired"},
                 // names a class only in its reason: read, but not taken
                 Seed{"a", "2026-01-01T00:00:05Z", "", "after startup_recovery"},
                 Seed{"b", "2026-01-01T00:00:09Z", "startup_recovery", "stale"},
                 Seed{"c", "2026-01-01T00:00:01Z", "", "done"}}) {
    runlog::Run run = NewRun(s.session, "t", "p", "m", "/w");
    run.CreatedAt = at(s.created);
    ASSERT_TRUE(store.Create(run));
    ASSERT_TRUE(store.Terminal(run, kStatusInterrupted, s.reason, s.errorClass));
    ids.push_back(run.ID);
  }
  runlog::Run damaged = NewRun("a", "t", "p", "m", "/w");
  ASSERT_TRUE(store.Create(damaged));
  ASSERT_TRUE(
      base::WriteFile(File(damaged.ID, "run.json"), "{\"error_class\": \"startup_recovery"));

  EXPECT_EQ(newest("a"), ids[1]);
  EXPECT_EQ(newest("b"), ids[3]);
  EXPECT_EQ(newest("c"), std::nullopt);
  for (const char* session : {"a", "b", "c", "none"})
    EXPECT_EQ(newest(session), firstListed(session));
}

TEST(RunlogJsonTest, RecoveryRecordKeys) {
  EXPECT_EQ(base::Marshal(base::ToJson(Recovery{"id1", "", "completed", ""})),
            R"({"run_id":"id1","outcome":"completed"})");
  EXPECT_EQ(
      base::Marshal(base::ToJson(Recovery{"id1", "tool.started", "interrupted", "d"})),
      R"({"run_id":"id1","former_boundary":"tool.started","outcome":"interrupted","diagnostic":"d"})");
}

}  // namespace
}  // namespace lumect::runlog

namespace lumect::runlog {
namespace {

// One Store serialises the appends of several threads to one record: no sequence is lost or
// doubled.
TEST_F(RunlogTest, ConcurrentAppendsKeepTheSequence) {
  Store store(root_);
  runlog::Run run = NewRun("s", "t", "p", "m", "/w");
  ASSERT_TRUE(store.Create(run));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, &run, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(store.Append(run, "tool.started", base::Json{{"t", t}, {"i", i}}));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto loaded = store.Load(run.ID);
  EXPECT_FALSE(loaded.err);
  ASSERT_EQ(loaded.events.size(), 42u);
  for (size_t i = 0; i < loaded.events.size(); ++i) EXPECT_EQ(loaded.events[i].Sequence, i + 1);
  EXPECT_EQ(loaded.run.LastSequence, 42u);
}

// One process creates and closes runs in a loop while another recovers in a loop: a live run is
// never closed by recovery, not even in the moment between its first event and its projection.
TEST_F(RunlogTest, RecoveryInAnotherProcessNeverClosesALiveRun) {
  constexpr int kRuns = 150;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Store store(root_);
    bool ok = true;
    for (int i = 0; i < kRuns && ok; ++i) {
      runlog::Run run = NewRun("s", "t", "p", "m", "/w");
      ok = store.Create(run) && store.Append(run, "inference.started") &&
           store.Terminal(run, "completed", "", "");
    }
    ::_exit(ok ? 0 : 1);
  }
  Store store(root_);
  std::vector<Recovery> closed;
  int wstatus = 0;
  int passes = 0;
  for (;;) {
    pid_t done = ::waitpid(child, &wstatus, WNOHANG);
    ASSERT_GE(done, 0);
    auto result = store.Recover();
    ASSERT_FALSE(result.err) << result.err->Text();
    closed.insert(closed.end(), result.recoveries.begin(), result.recoveries.end());
    ++passes;
    if (done == child) break;
  }
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "a ledger write of the creating process failed";
  for (const auto& r : closed)
    ADD_FAILURE() << "recovered live run " << r.RunID << " as " << r.Outcome;
  auto runs = store.List();
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->size(), static_cast<size_t>(kRuns));
  for (const auto& r : *runs) EXPECT_EQ(r.Status, "completed") << r.ID;
  EXPECT_GT(passes, 1);
}

TEST_F(RunlogTest, DefaultRootIsRunsInTheStateFolder) {
  const char* old = std::getenv("XDG_STATE_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_STATE_HOME", tmp_.c_str(), 1);
  Store store;
  EXPECT_EQ(store.Root(), tmp_ + "/lumect/runs");
  EXPECT_FALSE(fs::exists(tmp_ + "/lumect"));  // nothing created until a run is written
  if (old) {
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

// The disk flushes run behind the writes: a failed one is told to its run's next writer, and only
// to it; Terminal flushes the run's log, projection and folder before it returns.
TEST_F(RunlogTest, FlushesRunBehindTheWritesAndTheirFailuresAreTold) {
  std::mutex mu;
  std::set<std::string> failing;
  std::vector<std::string> synced;
  Store store(root_, [&](const std::string& path) -> base::Status {
    std::lock_guard lock(mu);
    synced.push_back(path);
    if (failing.contains(path)) return base::Fail(base::Error::FromErrno(EIO, "sync", path));
    return base::Ok();
  });
  runlog::Run bad = NewRun("s", "t", "p", "m", "/w");
  runlog::Run good = NewRun("s", "t", "p", "m", "/w");
  ASSERT_TRUE(store.Create(bad));
  ASSERT_TRUE(store.Create(good));
  {
    std::lock_guard lock(mu);
    failing.insert(File(bad.ID, "events.jsonl"));
  }
  base::Status st = base::Ok();
  for (int i = 0; i < 1000 && st; ++i) {
    st = store.Append(bad, "tool.started");
    if (st) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(st) << "the failed flush was never told";
  EXPECT_NE(st.error().Text().find("events.jsonl"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(store.Append(good, "tool.started"));

  {
    std::lock_guard lock(mu);
    synced.clear();
  }
  ASSERT_TRUE(store.Terminal(good, "completed", "", ""));
  {
    std::lock_guard lock(mu);
    for (const std::string& want :
         {File(good.ID, "events.jsonl"), File(good.ID, "run.json"), base::Join(root_, good.ID)}) {
      EXPECT_NE(std::find(synced.begin(), synced.end(), want), synced.end()) << want;
    }
  }
  // The failing run's end is not reported as safe either.
  EXPECT_FALSE(store.Terminal(bad, "completed", "", ""));
}

}  // namespace
}  // namespace lumect::runlog
