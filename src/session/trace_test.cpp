/*
 * Exercises the saving, loading and clean-up of sub-agent traces, and of the compactions kept
 * beside them, against a Store made by a TempState. The debounce tests drive a FakeClock by hand,
 * but the delayed write itself runs on a separate thread. So they first advance the clock, then
 * call WaitForDelayedTraceWrites, and only then look at the disk or at the write counter. The
 * counters, the write hook, the compaction cache and its budget outlive a single test, so tests
 * compare against a value read beforehand and put back what they change.
 */
#include "session/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "base/process_threads.h"
#include "session/session_testing.h"
#include "tests/support/thread_count.h"

namespace lumect::session {
namespace {

using namespace std::chrono_literals;
using testing::Msg;
using testing::TempState;

// Builds a trace that is still running: CompletedAt stays zero, and the half second in StartedAt
// shows how fractions are written. The message is made from t.Task because task has already been
// moved from by then.
SubAgentTrace MakeTrace(std::string id, std::string task) {
  SubAgentTrace t;
  t.ID = std::move(id);
  t.ParentID = "p1";
  t.Task = std::move(task);
  t.Depth = 1;
  t.Status = "running";
  t.StartedAt = *base::ParseRFC3339("2026-12-15T10:00:00.5Z");
  t.Messages = {Msg("user", t.Task)};
  return t;
}

TEST(SubAgentTraces, FileFormAndLoading) {
  TempState st;
  Store store = st.MakeStore();
  SubAgentTrace t = MakeTrace("..", "look <here>");
  t.Interactions = {{"look", 0, t.StartedAt, {}, "running", 0, 0}};
  ASSERT_TRUE(SaveSubAgentTrace(store, "sess1", t));
  const std::string path = store.SubAgentDir("sess1") + "/_invalid.json";
  EXPECT_EQ(SubAgentTracePath(store, "sess1", ".."), path);
  EXPECT_EQ(testing::ReadAll(path),
            R"({"id":"..","parent_id":"p1","task":"look \u003chere\u003e","depth":1,)"
            R"("status":"running","started_at":"2026-12-15T10:00:00.5Z",)"
            R"("completed_at":"0001-01-01T00:00:00Z","tool_count":0,"char_count":0,)"
            R"("messages":[{"Role":"user","Content":"look \u003chere\u003e","Parts":null,)"
            R"("ToolCalls":null,"ToolCallID":""}],"interactions":[{"task":"look",)"
            R"("start_msg_idx":0,"started_at":"2026-12-15T10:00:00.5Z",)"
            R"("completed_at":"0001-01-01T00:00:00Z","status":"running"}],"owner_pid":)" +
                std::to_string(::getpid()) + "}");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // Saved second but started an hour earlier, at 09:00 against 10:00:00.5, so finding it at index
  // 0 below shows that loading orders by start time and not by save order.
  SubAgentTrace early = MakeTrace("b-early", "first");
  early.StartedAt = *base::ParseRFC3339("2026-12-15T09:00:00Z");
  early.CompletedAt = *base::ParseRFC3339("2026-12-15T09:30:00Z");
  early.Status = "completed";
  ASSERT_TRUE(SaveSubAgentTrace(store, "sess1", early));
  // Listing passes over a file that does not parse, which is why two traces are expected below.
  // Asking for the same file by its id must instead report the parse error.
  ASSERT_TRUE(base::WriteFile(store.SubAgentDir("sess1") + "/broken.json", "{"));
  ASSERT_TRUE(SaveCompaction(store, "sess1", {Msg("user", "x")}));  // a folder, skipped

  auto all = LoadSubAgentTraces(store, "sess1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], early);
  EXPECT_EQ((*all)[1], t);
  EXPECT_EQ(*LoadSubAgentTrace(store, "sess1", "b-early"), early);
  EXPECT_TRUE(LoadSubAgentTrace(store, "sess1", "nope")
                  .error()
                  .Text()
                  .starts_with("reading sub-agent trace nope: "));
  EXPECT_TRUE(LoadSubAgentTrace(store, "sess1", "broken")
                  .error()
                  .Text()
                  .starts_with("parsing sub-agent trace broken: "));

  // A session that never saved a trace has an empty list, which is a success and not an error.
  auto none = LoadSubAgentTraces(store, "never");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A process id that belonged to a process that has ended.
int64_t DeadPid() {
  const pid_t child = ::fork();
  // The child leaves through _exit so that it runs none of the exit handlers or buffer flushes it
  // inherited from the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(SubAgentTraces, RunningTracesOfDeadWritersAreInterrupted) {
  TempState st;
  Store store = st.MakeStore();
  const int64_t dead = DeadPid();
  // Each trace as its writer left it: (id, status, writer's process id or none).
  struct Case {
    std::string id, status;
    std::optional<int64_t> owner;
    std::string after;
  };
  // Only a running trace whose recorded writer is gone may change. The finished one has the same
  // dead writer and must keep its status.
  const std::vector<Case> cases = {
      {"killed", "running", dead, "interrupted"},
      {"live", "running", ::getpid(), "running"},  // another lumect still works on it
      {"done", "completed", dead, "completed"},
      {"unowned", "running", std::nullopt, "running"},  // nothing tells whether its writer lives
  };
  for (const auto& c : cases) {
    SubAgentTrace t = MakeTrace(c.id, "task");
    t.Status = c.status;
    t.Interactions = {{"task", 0, t.StartedAt, {}, c.status, 0, 0}};
    // The JSON is written by hand because SaveSubAgentTrace records this process's own id as the
    // owner, which would make each case look alive.
    base::Json j = base::ToJson(t);
    if (c.owner) j["owner_pid"] = *c.owner;
    ASSERT_TRUE(base::MkdirAll(store.SubAgentDir("sess1"), 0755));
    ASSERT_TRUE(base::WriteFile(SubAgentTracePath(store, "sess1", c.id), j.dump()));
  }

  EXPECT_EQ(InterruptAbandonedSubAgentTraces(store), 1u);
  for (const auto& c : cases) {
    auto t = LoadSubAgentTrace(store, "sess1", c.id);
    ASSERT_TRUE(t) << c.id;
    EXPECT_EQ(t->Status, c.after) << c.id;
    ASSERT_EQ(t->Interactions.size(), 1u);
    EXPECT_EQ(t->Interactions[0].Status, c.after) << c.id;
    // Closing a trace also stamps its completion time. The "done" case was written with a zero
    // time and still has it, which shows that its file was left alone.
    EXPECT_EQ(t->CompletedAt.IsZero(), c.id != "killed") << c.id;
  }
  // Closed once: the next start finds nothing to do.
  EXPECT_EQ(InterruptAbandonedSubAgentTraces(store), 0u);
}

TEST(SubAgentTraces, DebouncedSavesCoalesce) {
  TempState st;
  base::FakeClock clock;
  Store store = st.MakeStore(&clock);
  const std::string path = SubAgentTracePath(store, "s", "sub");
  // The counter runs for the whole process, so only differences from this starting value mean
  // anything.
  size_t before = detail::TraceWrites();
  // Time moves, then whatever fell due has been written.
  auto advance = [&](std::chrono::nanoseconds d) {
    clock.Advance(d);
    detail::WaitForDelayedTraceWrites();
  };
  // Saves are made at 0, 10, ... 90 ms, and the clock stands at 100 ms when the loop ends. The
  // delay runs from the first save and later ones do not extend it: were it counted from the last,
  // the write would come at 590 ms and not at 500.
  for (int i = 1; i <= 10; ++i) {
    SaveSubAgentTraceDebounced(store, "s", MakeTrace("sub", "task " + std::to_string(i)));
    advance(10ms);
  }
  EXPECT_EQ(detail::TraceWrites(), before);
  advance(390ms);  // 490 ms after the first
  EXPECT_EQ(detail::TraceWrites(), before);
  EXPECT_FALSE(base::FileExists(path));
  advance(10ms);  // 500 ms
  EXPECT_EQ(detail::TraceWrites(), before + 1);
  // The single write carries the newest copy handed in, not the one that started the delay.
  EXPECT_EQ(LoadSubAgentTrace(store, "s", "sub")->Task, "task 10");
  advance(2s);
  EXPECT_EQ(detail::TraceWrites(), before + 1);

  // An immediate save supersedes a delayed one that is still waiting.
  SaveSubAgentTraceDebounced(store, "s", MakeTrace("sub", "delayed"));
  // The counter includes immediate saves. One coalesced write and this one give before + 2, so a
  // third would mean that the delayed copy had still been written over the newer one.
  ASSERT_TRUE(SaveSubAgentTrace(store, "s", MakeTrace("sub", "immediate")));
  advance(1s);
  EXPECT_EQ(detail::TraceWrites(), before + 2);
  EXPECT_EQ(LoadSubAgentTrace(store, "s", "sub")->Task, "immediate");
}

// The timer only hands the save over: the trace is encoded and written on another thread, so a
// large trace never holds up the clock's other timers (the fake clock runs timer functions on the
// thread that advances it).
TEST(SubAgentTraces, DelayedSaveIsWrittenOffTheTimerThread) {
  TempState st;
  base::FakeClock clock;
  Store store = st.MakeStore(&clock);
  std::promise<std::thread::id> writer;
  // The hook refers to the local promise, so it is taken out again before the test ends. A promise
  // takes one value only, hence the single delayed save.
  detail::SetDelayedTraceWriteHook([&] { writer.set_value(std::this_thread::get_id()); });
  SaveSubAgentTraceDebounced(store, "s", MakeTrace("sub", "big"));
  clock.Advance(kTraceDebounce);
  auto written = writer.get_future();
  // This wait is in real time, since the fake clock does not drive the writer thread. The limit
  // turns a hang into a failure.
  ASSERT_EQ(written.wait_for(30s), std::future_status::ready);
  EXPECT_NE(written.get(), std::this_thread::get_id());
  // The hook's signal does not say that the file is finished, so the test waits for the write
  // before loading the trace.
  detail::WaitForDelayedTraceWrites();
  detail::SetDelayedTraceWriteHook(nullptr);
  EXPECT_EQ(LoadSubAgentTrace(store, "s", "sub")->Task, "big");
}

// At program end the writer writes what was handed to it and what still waits for its delay, so
// the last copy of each trace is on disk, and its thread is joined; it starts again on next use.
TEST(SubAgentTraces, ProgramEndWritesWaitingSavesAndJoinsTheWriter) {
  TempState st;
  base::FakeClock clock;
  Store store = st.MakeStore(&clock);
  // Ends any writer thread left by an earlier test, so that the count taken below is a baseline
  // without it.
  base::StopProcessThreads();
  std::thread([] {}).join();  // a sanitizer's runtime starts its thread with the first one
  const size_t threads = testsupport::StableThreadCount();
  SaveSubAgentTraceDebounced(store, "s", MakeTrace("due", "handed over"));
  clock.Advance(kTraceDebounce);  // starts the writer
  // The clock does not move after these two saves, so only the stop below can write them, and it
  // must pick the later copy.
  SaveSubAgentTraceDebounced(store, "s", MakeTrace("waiting", "first"));
  SaveSubAgentTraceDebounced(store, "s", MakeTrace("waiting", "latest"));
  base::StopProcessThreads();
  EXPECT_EQ(LoadSubAgentTrace(store, "s", "due")->Task, "handed over");
  EXPECT_EQ(LoadSubAgentTrace(store, "s", "waiting")->Task, "latest");
  EXPECT_EQ(testsupport::SettledThreadCount(threads), threads);
  // Nothing fires later for the save written at the end.
  const size_t writes = detail::TraceWrites();
  clock.Advance(kTraceDebounce);
  detail::WaitForDelayedTraceWrites();
  EXPECT_EQ(detail::TraceWrites(), writes);

  SaveSubAgentTraceDebounced(store, "s", MakeTrace("again", "after the end"));
  clock.Advance(kTraceDebounce);
  detail::WaitForDelayedTraceWrites();
  EXPECT_EQ(LoadSubAgentTrace(store, "s", "again")->Task, "after the end");
  // The save above started the writer anew, so it is stopped again to leave no thread for the next
  // test.
  base::StopProcessThreads();
}

TEST(Compactions, SaveReadAndReferenceChecks) {
  TempState st;
  Store store = st.MakeStore();
  std::vector<provider::Message> msgs = {Msg("user", "a"), Msg("assistant", "b")};
  auto ref = SaveCompaction(store, "sess", msgs);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->size(), 32u);
  const std::string dir = store.SubAgentDir("sess") + "/compactions";
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/" + *ref + ".json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Emptying the cache makes the first read go to the file. The second must then come from memory,
  // so two reads raise the file counter by one.
  detail::ResetCompactionCache();
  size_t reads = detail::CompactionFileReads();
  auto first = ReadCompaction(store, "sess", *ref);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, msgs);
  // Clearing the returned vector must not reach the cached messages, which the second read
  // compares with the original.
  first->clear();  // the caller's copy
  auto second = ReadCompaction(store, "sess", *ref);
  EXPECT_EQ(*second, msgs);
  EXPECT_EQ(detail::CompactionFileReads(), reads + 1);

  // A reference is exactly 32 hexadecimal digits: one too few, one too many, a "g" at the end and
  // a path are all refused by form.
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g",
        std::string("../../../../../../etc/passwd").append(5, 'a')}) {
    auto r = ReadCompaction(store, "sess", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid compaction reference");
  }
  // Upper-case digits pass the form check, so this read fails for another reason: nothing was
  // saved under that reference.
  EXPECT_TRUE(ReadCompaction(store, "sess", std::string(32, 'A')).error().Text() !=
              "invalid compaction reference");
}

TEST(Compactions, CacheBudget) {
  TempState st;
  Store store = st.MakeStore();
  EXPECT_EQ(kCompactionCacheBudget, 33554432u);
  // The same proportions as 30, 3 and 40 MiB against 32 MiB, scaled down by 1024.
  size_t old = detail::SetCompactionCacheBudget(kCompactionCacheBudget >> 10);
  auto big = [&](size_t mib) {
    auto r = SaveCompaction(store, "s", {Msg("user", std::string(mib << 10, 'x'))});
    // An ASSERT would not compile here, because it returns void and this lambda returns a string.
    EXPECT_TRUE(r);
    return *r;
  };
  std::string r30 = big(30), r3 = big(3), r40 = big(40);
  detail::ResetCompactionCache();
  ASSERT_TRUE(ReadCompaction(store, "s", r30));
  EXPECT_EQ(detail::CompactionCacheEntries(), 1u);
  EXPECT_GT(detail::CompactionCacheBytes(), 30u << 10);
  // The texts alone come to 30720 + 3072 = 33792 bytes, over the budget of 32768.
  ASSERT_TRUE(ReadCompaction(store, "s", r3));  // would overflow: the cache starts over
  EXPECT_EQ(detail::CompactionCacheEntries(), 1u);
  EXPECT_LT(detail::CompactionCacheBytes(), 4u << 10);
  size_t reads = detail::CompactionFileReads();
  ASSERT_TRUE(ReadCompaction(store, "s", r3));
  EXPECT_EQ(detail::CompactionFileReads(), reads);

  // At 40960 bytes this compaction exceeds the whole budget. Both reads go to the file, and the
  // small entry already cached is not pushed out for it.
  for (int i = 0; i < 2; ++i) {
    auto r = ReadCompaction(store, "s", r40);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].Content.size(), 40u << 10);
  }
  EXPECT_EQ(detail::CompactionFileReads(), reads + 2);  // never cached
  EXPECT_EQ(detail::CompactionCacheEntries(), 1u);
  detail::ResetCompactionCache();
  detail::SetCompactionCacheBudget(old);
}

}  // namespace
}  // namespace lumect::session
