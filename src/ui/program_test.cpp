/*
 * Tests the program loop from outside, through Run, handles and commands. Tests of messages and
 * timers use a pipe and /dev/null instead of a terminal; tests of modes and output use a
 * pseudo-terminal and search the bytes it received. Run goes on a thread of its own while the test
 * thread sends, types and waits, and a recorder model keeps the messages it was given. Latches
 * hold the loop or a command at a known point, so the order of events doesn't depend on timing
 * alone.
 */
#include "ui/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "tests/support/process_threads_at_end.h"
#include "ui/pty_harness.h"

namespace lumect::ui {
namespace {

using namespace std::chrono_literals;
using uitest::Recorder;

// A message told apart by its text, so one type serves for all steps of a test.
struct Named {
  std::string name;
};
// Carries the outcome of an Exec; an empty error means success.
struct Failed {
  std::string error;
};

// A program without a terminal: input from a pipe nobody writes, output to /dev/null.
class Quiet {
 public:
  // The write end is kept open on purpose: closing it would make the reader see the end of its
  // input.
  Quiet() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      in_ = fds[0];
      inWrite_ = fds[1];
    }
    out_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  ~Quiet() {
    for (int fd : {in_, inWrite_, out_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // The descriptors still belong to this object, so it must be declared before the program that
  // uses them.
  ProgramOptions Options() const {
    ProgramOptions o;
    o.input = in_;
    o.output = out_;
    return o;
  }

 private:
  int in_ = -1, inWrite_ = -1, out_ = -1;
};

// Whether stty's report lists the flag as on (the word itself, not "-flag").
bool hasFlag(const std::string& stty, std::string_view flag) {
  // Splits at spaces, newlines and semicolons and compares whole words. In "-icanon; echo" the
  // words are "-icanon", an empty one and "echo", so echo is found and icanon is not.
  size_t start = 0;
  while (start < stty.size()) {
    const size_t end = stty.find_first_of(" \n;", start);
    const std::string_view word = std::string_view(stty).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (word == flag) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool isNamed(const Msg& m, std::string_view name) {
  const auto* n = m.As<Named>();
  return n && n->name == name;
}

TEST(ProgramTest, SendBlocksUntilTakenAndFailsAfterTheEnd) {
  Quiet io;
  Recorder model;
  // Declared before react, which captures it by reference, and filled in once the program exists
  // but before its loop starts.
  ProgramHandle handle;
  std::latch busy(1), release(1);
  model.react = [&](const Msg& m) -> Cmd {
    if (isNamed(m, "hold")) {
      busy.count_down();
      release.wait();  // the loop is busy: nothing is taken meanwhile
    }
    if (isNamed(m, "quit")) return Quit();
    if (isNamed(m, "from the loop")) EXPECT_TRUE(handle.Send(Named{"echo"}));  // must not hang
    return {};
  };
  Program program(model, io.Options());
  handle = program.Handle();
  std::thread loop([&] { ASSERT_TRUE(program.Run().has_value()); });

  // This Send returns while Update is still held, because taking the message is enough.
  std::thread holder([&] { EXPECT_TRUE(handle.Send(Named{"hold"})); });
  // From here on the loop sits inside Update, so the next message cannot be taken until release.
  busy.wait();
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(handle.Send(Named{"second"}));
    returned = true;
  });
  // Gives a Send that wrongly returns early the time to show it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "Send returned before the loop took the message";
  release.count_down();
  sender.join();
  holder.join();
  EXPECT_TRUE(returned);
  // Send returns once the loop has taken the message; the model sees it a moment later.
  EXPECT_TRUE(model.WaitUntil([](const Msg& m) { return isNamed(m, "second"); }));
  auto msgs = model.Messages();
  ASSERT_FALSE(msgs.empty());
  // Nothing else sends, and neither descriptor has a window size to report, so this is the last
  // message.
  EXPECT_TRUE(isNamed(msgs.back(), "second"));

  // The model sends to itself from Update; waiting there would block the very thread that has to
  // take the message.
  EXPECT_TRUE(handle.Send(Named{"from the loop"}));
  EXPECT_TRUE(model.WaitUntil([](const Msg& m) { return isNamed(m, "echo"); }));
  // True although it ends the program: the message was taken before the end.
  EXPECT_TRUE(handle.Send(Named{"quit"}));
  loop.join();
  EXPECT_FALSE(handle.Send(Named{"after"}));
  EXPECT_FALSE(ProgramHandle().Send(Named{"empty handle"}));
}

TEST(ProgramTest, SendThatIsNeverTakenReturnsFalseWhenTheProgramEnds) {
  Quiet io;
  Recorder model;
  std::latch busy(1), release(1);
  model.react = [&](const Msg& m) -> Cmd {
    if (isNamed(m, "hold")) {
      busy.count_down();
      release.wait();
      // The loop acts on a returned Quit before it takes another message, so "late" is still
      // queued when the state ends and its sender is released with false.
      return Quit();  // ends with "late" still queued
    }
    return {};
  };
  Program program(model, io.Options());
  ProgramHandle handle = program.Handle();
  std::thread loop([&] { (void)program.Run(); });
  std::thread holder([&] { handle.Send(Named{"hold"}); });
  busy.wait();
  // Sent only after the loop is known to be held in Update, so it is sure to queue.
  auto late = std::async(std::launch::async, [&] { return handle.Send(Named{"late"}); });
  EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);  // queued, waiting
  release.count_down();
  EXPECT_FALSE(late.get());
  holder.join();
  loop.join();
  for (const auto& m : model.Messages()) EXPECT_FALSE(isNamed(m, "late"));
}

TEST(ProgramTest, CommandsRunConcurrentlyAndTimersRunOnTheClock) {
  Quiet io;
  // Time moves only when the test advances it, so the two-second timer costs no real waiting.
  base::FakeClock clock;
  Recorder model;
  std::latch unblock(1);
  model.react = [&](const Msg& m) -> Cmd {
    if (isNamed(m, "start")) {
      return Batch(
          [&]() -> Msg {
            unblock.wait();  // a command that blocks does not hold up the others
            return Named{"slow"};
          },
          nullptr, [] { return Msg(Named{"quick"}); },
          Tick(2s, [](base::TimePoint) -> Msg { return Named{"timer"}; }));
    }
    // Ties the end of the program to the blocked command: the loop runs on until the test releases
    // it.
    if (isNamed(m, "slow")) return Quit();
    return {};
  };
  auto opts = io.Options();
  opts.clock = &clock;
  Program program(model, opts);
  std::thread loop([&] { (void)program.Run(); });
  ASSERT_TRUE(program.Send(Named{"start"}));
  auto has = [&](std::string_view name) {
    for (const auto& m : model.Messages()) {
      if (isNamed(m, name)) return true;
    }
    return false;
  };
  // Waits until the timer is on the clock. If the clock advanced earlier, the timer would count
  // its two seconds from the later time and not fire.
  ASSERT_TRUE(clock.BlockUntil(1));
  // Polls up to 2500 times 2 ms, about five seconds, and stops as soon as the message is there.
  for (int i = 0; i < 2500 && !has("quick"); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(has("quick"));
  EXPECT_FALSE(has("timer"));
  clock.Advance(2s);
  for (int i = 0; i < 2500 && !has("timer"); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(has("timer"));
  // The other two results arrived while this command was still blocked, which shows that they
  // didn't wait for it.
  EXPECT_FALSE(has("slow"));
  unblock.count_down();
  loop.join();
  EXPECT_TRUE(has("slow"));
}

TEST(ProgramTest, BatchDropsAbsentCommandsAndOneIsItself) {
  EXPECT_FALSE(Batch(nullptr, Cmd{}));
  // With two of three absent, the command that is left can be called right here, without a loop,
  // and gives its own message.
  Cmd one = Batch(
      nullptr, [] { return Msg(Named{"only"}); }, Cmd{});
  ASSERT_TRUE(one);
  EXPECT_TRUE(isNamed(one(), "only"));
  Cmd two = Batch([] { return Msg(Named{"a"}); }, [] { return Msg(Named{"b"}); });
  // Running a real batch starts neither command; it only hands over the list that the loop would
  // dispatch.
  const Msg batch = two();
  ASSERT_TRUE(batch.Is<BatchMsg>());
  EXPECT_EQ(batch.As<BatchMsg>()->cmds.size(), 2u);
  // The first call makes the command, the second runs it.
  EXPECT_TRUE(Quit()().Is<QuitMsg>());
}

// However a program ends, the terminal settings are what they were and the screen modes off.
TEST(ProgramTest, EveryEndingRestoresTheTerminal) {
  struct Ending {
    std::string name;
    std::function<void(Program&)> trigger;  // run once the program is up
    std::string how;                        // the word typed, or empty
    // throws expects Run to rethrow and cancelled expects an error of that kind; with both false
    // Run must return success.
    bool throws = false;
    bool cancelled = false;
  };
  const std::vector<Ending> endings = {
      {"quit", nullptr, "q"},
      {"SIGTERM", [](Program&) { ::kill(::getpid(), SIGTERM); }, "", false, true},
      {"SIGHUP", [](Program&) { ::kill(::getpid(), SIGHUP); }, "", false, true},
      {"exception in Update", nullptr, "u", true},
      {"exception in View", nullptr, "v", true},
      {"exception in a command", nullptr, "c", true},
  };
  for (const auto& e : endings) {
    // Each ending gets a fresh terminal, so leftovers of one can't hide a fault in the next.
    uitest::Pty pty(60, 12);
    ASSERT_TRUE(pty.Ok());
    const std::string before = pty.Stty();
    ASSERT_NE(before.find("icanon"), std::string::npos) << before;
    Recorder model;
    // Update only sets the flag; the exception comes from the View that is asked for afterwards,
    // on the loop's drawing path.
    std::atomic<bool> badView{false};
    model.react = [&](const Msg& m) -> Cmd {
      const auto* k = m.As<KeyPressMsg>();
      if (!k) return {};
      if (k->String() == "q") return Quit();
      if (k->String() == "u") throw std::runtime_error("update failed");
      if (k->String() == "v") badView = true;
      // Thrown on a worker thread, so it has to be carried to the loop before Run can rethrow it.
      if (k->String() == "c") return []() -> Msg { throw std::runtime_error("command failed"); };
      return {};
    };
    // Turns on a range of modes, so that each has something to undo at the end.
    model.view = [&] {
      if (badView) throw std::runtime_error("view failed");
      return View{.content = "frame",
                  .altScreen = true,
                  .mouse = MouseMode::AllMotion,
                  .reportFocus = true,
                  .keyboard = KeyboardDisambiguate | KeyboardEventTypes};
    };
    ProgramOptions opts;
    opts.input = pty.Slave();
    opts.output = pty.Slave();
    Program program(model, opts);
    // Stays empty when Run throws, which keeps an exception apart from a returned error.
    std::optional<base::Status> status;
    bool threw = false;
    std::thread loop([&] {
      try {
        status = program.Run();
      } catch (const std::runtime_error&) {
        threw = true;
      }
    });
    // The size message and the frame prove that the signal handlers are installed and the modes
    // are on. A SIGTERM sent before that would kill the test process.
    ASSERT_TRUE(model.WaitFor<WindowSizeMsg>()) << e.name;
    ASSERT_TRUE(pty.WaitOutput("frame")) << e.name;
    EXPECT_NE(pty.Stty(), before) << e.name << ": raw mode while running";
    if (e.trigger) e.trigger(program);
    if (!e.how.empty()) pty.Type(e.how);
    loop.join();

    EXPECT_EQ(threw, e.throws) << e.name;
    if (!e.throws) {
      ASSERT_TRUE(status) << e.name;
      EXPECT_EQ(status->has_value(), !e.cancelled) << e.name;
      if (e.cancelled && !status->has_value()) {
        EXPECT_TRUE(base::Is(status->error(), base::ErrorKind::Cancelled)) << e.name;
      }
    }
    EXPECT_EQ(pty.Stty(), before) << e.name;
    // Waits for the sequence that leaves the alternate screen, as the output may be collected a
    // little after Run returns.
    ASSERT_TRUE(pty.WaitOutput("\x1b[?1049l")) << e.name;
    const std::string out = pty.Output();
    // Starts at the last switch to the alternate screen, so a mode turned off earlier doesn't
    // count.
    const std::string tail = out.substr(out.rfind("\x1b[?1049h"));
    // In order: keyboard flags popped, mouse tracking, focus reports and bracketed paste off,
    // cursor shown.
    for (const char* off : {"\x1b[<u", "\x1b[?1003l", "\x1b[?1004l", "\x1b[?2004l", "\x1b[?25h"}) {
      EXPECT_NE(tail.find(off), std::string::npos)
          << e.name << ": " << ::testing::PrintToString(off);
    }
  }
}

TEST(ProgramTest, ExecHandsTheTerminalToTheChildAndTakesItBack) {
  uitest::Pty pty(60, 12);
  ASSERT_TRUE(pty.Ok());
  // The terminal starts quiet, as the early key capture leaves it; the child still gets the
  // normal line mode.
  termios quiet{};
  ASSERT_EQ(::tcgetattr(pty.Slave(), &quiet), 0);
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &quiet), 0);
  // Kept for the last check: the end must bring back these quiet settings, not the line mode the
  // child was given.
  const std::string quietStty = pty.Stty();
  Recorder model;
  model.react = [&](const Msg& m) -> Cmd {
    const auto* k = m.As<KeyPressMsg>();
    // Turns the child's status into text, so a test can compare it with the empty string or the
    // exact error.
    const auto done = [](base::Status s) -> Msg { return Failed{s ? "" : s.error().Text()}; };
    if (k && k->String() == "x")
      return Exec({.argv = {"sh", "-c", "stty -a; echo CHILD-DONE"}}, done);
    if (k && k->String() == "f") return Exec({.argv = {"sh", "-c", "exit 3"}}, done);
    if (k && k->String() == "q") return Quit();
    return {};
  };
  model.view = [] {
    return View{.content = "the frame",
                .altScreen = true,
                .mouse = MouseMode::AllMotion,
                .keyboard = KeyboardDisambiguate};
  };
  ProgramOptions opts;
  opts.input = pty.Slave();
  opts.output = pty.Slave();
  Program program(model, opts);
  std::thread loop([&] { ASSERT_TRUE(program.Run().has_value()); });
  ASSERT_TRUE(pty.WaitOutput("the frame"));

  // Marks where the output stood before the child, so the first frame isn't mistaken for the
  // redrawn one.
  const size_t start = pty.Output().size();
  pty.Type("x");
  ASSERT_TRUE(model.WaitFor<Failed>());
  ASSERT_TRUE(pty.WaitOutput("the frame", start));
  const std::string out = pty.Output().substr(start);
  // The report of stty -a begins with the word speed, so what lies before it was written by the
  // program while it gave up the terminal, and what follows is the child's.
  const size_t child = out.find("speed");
  ASSERT_NE(child, std::string::npos) << out;
  const std::string before = out.substr(0, child);
  const std::string stty = out.substr(child, out.find("CHILD-DONE") - child);
  // The child found a terminal in its normal line mode, with our modes off and on the main
  // screen.
  for (const char* on : {"icanon", "echo", "isig", "icrnl", "opost"}) {
    EXPECT_TRUE(hasFlag(stty, on)) << on << " in " << stty;
  }
  EXPECT_NE(before.find("\x1b[?1049l"), std::string::npos);
  EXPECT_NE(before.find("\x1b[?1003l"), std::string::npos);
  EXPECT_NE(before.find("\x1b[<u"), std::string::npos);
  // Afterwards the frame is drawn again on the alternate screen, with its modes.
  const std::string after = out.substr(out.find("CHILD-DONE"));
  EXPECT_NE(after.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(after.find("\x1b[?1003h"), std::string::npos);
  // Replays all output on a simulated screen, since the bytes alone don't show what ends up
  // visible.
  uitest::Screen screen(60, 12);
  screen.Feed(pty.Output());
  EXPECT_EQ(screen.Row(0), "the frame");
  EXPECT_EQ(model.Messages().back().As<Failed>()->error, "");
  EXPECT_FALSE(hasFlag(pty.Stty(), "icanon")) << "raw mode again";

  // A failing child's exit status comes back as the error.
  const size_t failures = model.Count();
  pty.Type("f");
  // Two more messages are due: the key press and then the child's result. With 5 recorded before,
  // the wait is for 7.
  ASSERT_TRUE(model.WaitCount(failures + 2));
  const auto msgs = model.Messages();
  const auto* failed = msgs.back().As<Failed>();
  ASSERT_NE(failed, nullptr);
  // The child ran and exited with 3, so the error is the text of its exit status, not a failure to
  // start.
  EXPECT_EQ(failed->error, "exit status 3");

  pty.Type("q");
  loop.join();
  EXPECT_EQ(pty.Stty(), quietStty) << "the settings found at the start are put back";
}

TEST(ProgramTest, WriteRawReachesTheTerminalBetweenFrames) {
  uitest::Pty pty(40, 10);
  ASSERT_TRUE(pty.Ok());
  Recorder model;
  ProgramOptions opts;
  opts.input = pty.Slave();
  opts.output = pty.Slave();
  Program program(model, opts);
  std::thread loop([&] { (void)program.Run(); });
  // The first frame shows that the loop is up, so the bytes sent next come between frames.
  ASSERT_TRUE(pty.WaitOutput("ready"));
  // Uses its own copy of the handle on another thread. The bytes are the usual sequence that sets
  // a window title, ended by BEL.
  std::thread other([h = program.Handle()] { h.WriteRaw("\x1b]0;a title\x07"); });
  other.join();
  // No message goes with the bytes, so they must wake the waiting loop by themselves.
  EXPECT_TRUE(pty.WaitOutput("\x1b]0;a title\x07"));
  program.Quit();
  loop.join();
  program.WriteRaw("after the end");  // dropped, harmless
}

}  // namespace
}  // namespace lumect::ui
