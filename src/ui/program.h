// The program: one loop thread that owns the terminal and the model.
//
// The loop turns terminal input, signals, timers and the results of commands into messages and
// hands them one at a time to the model's Update; after the messages that are waiting have been
// handled it asks for the View and draws it. Commands run on worker threads (they may block for
// minutes) and report back only through the message they return.
//
//   class Counter : public ui::Model {
//     int n_ = 0;
//     ui::Cmd Update(const ui::Msg& m) override {
//       if (const auto* k = m.As<ui::KeyPressMsg>(); k && k->String() == "q") return ui::Quit();
//       if (m.Is<ui::KeyPressMsg>()) ++n_;
//       return {};
//     }
//     ui::View View() const override { return {.content = fmt::format("{} keys", n_)}; }
//   };
//   Counter model;
//   ui::Program program(model);
//   auto status = program.Run();
//
// While Run is running the terminal is in raw mode (no echo, no line editing, no signal keys:
// ctrl+c arrives as a key); SIGTERM and SIGHUP end the program; the window size arrives as a
// WindowSizeMsg at the start and after every change. However Run is left (quit, signal, an
// exception from Update or View) the terminal is restored: the frame's modes off, the main
// screen back, the cursor shown and the terminal settings found at the start put back.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"
#include "ui/key.h"
#include "ui/msg.h"
#include "ui/renderer.h"

namespace lumect::ui {

// A command: a function whose message is fed back into the loop (an empty message feeds
// nothing). An empty Cmd is no command.
class Cmd {
 public:
  Cmd() = default;
  Cmd(std::nullptr_t) {}  // NOLINT: "return nullptr;" reads as no command
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Cmd> && std::is_invocable_r_v<Msg, F&>)
      Cmd(F&& fn)
      : fn_(std::forward<F>(fn)) {}  // NOLINT: lambdas convert

  explicit operator bool() const { return fn_ || timer_; }
  // Runs the command on the calling thread and returns its message; a timer waits first.
  Msg operator()() const;

  // A command that only hands over a message that is already made; the loop runs it itself
  // instead of on a worker.
  static Cmd Message(Msg msg);

 private:
  friend class Program;
  friend Cmd Tick(std::chrono::nanoseconds, std::function<Msg(base::TimePoint)>, base::Clock*);
  struct TimerSpec {
    std::chrono::nanoseconds delay;
    std::function<Msg(base::TimePoint)> fn;
    base::Clock* clock;
  };

  std::function<Msg()> fn_;
  bool immediate_ = false;
  std::shared_ptr<const TimerSpec> timer_;
};

// The messages the loop handles itself.
struct QuitMsg {};
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct ExecCommand {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no slash
  std::string dir;                // empty: ours
  std::vector<base::EnvEdit> env;
};
struct ExecMsg {
  ExecCommand command;
  std::function<Msg(base::Status)> done;
};

// The commands, run concurrently. Absent commands are dropped; none left is no command, one left
// is that command itself.
Cmd Batch(std::vector<Cmd> cmds);
template <typename... C>
requires(sizeof...(C) > 1 && (std::is_convertible_v<C, Cmd> && ...)) Cmd Batch(C&&... cmds) {
  std::vector<Cmd> all;
  all.reserve(sizeof...(C));
  (all.emplace_back(std::forward<C>(cmds)), ...);
  return Batch(std::move(all));
}
// Ends the program once the current message is handled.
Cmd Quit();
// After d, the message fn makes from the time. The program's clock runs the timer (or clock,
// when given); no thread waits for it.
Cmd Tick(std::chrono::nanoseconds d, std::function<Msg(base::TimePoint)> fn,
         base::Clock* clock = nullptr);
// Hands the terminal to a child: the frame's modes off (mouse, focus, keyboard flags, bracketed
// paste), the main screen, the terminal in its normal line mode, input paused; the child runs on
// our terminal and the loop waits for it; then the terminal is taken back, the frame redrawn and
// done's message (with the child's failure to start or its exit status as an error) delivered.
Cmd Exec(ExecCommand command, std::function<Msg(base::Status)> done);

// The model a program runs. Init and Update run on the loop thread only; View must not change
// the model.
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() { return {}; }
  virtual Cmd Update(const Msg& msg) = 0;
  virtual ui::View View() const = 0;
};

struct ProgramOptions {
  int input = STDIN_FILENO;      // the terminal's input
  int output = STDOUT_FILENO;    // the terminal's output
  base::Clock* clock = nullptr;  // for timers; the real clock when null
  // How long a lone ESC waits for the rest of a sequence before it counts as the Escape key.
  std::chrono::milliseconds escapeTimeout{50};
  // The terminal settings a child of Exec gets; by default those found when Run started in
  // cooked mode (CookedMode), so a child finds line editing and echo even when the settings found
  // were an early capture's quiet ones.
  std::optional<termios> childMode;
  // Terminal input already read before the program started; decoded before anything else.
  std::string pendingInput;
};

namespace detail {
struct ProgramState;
}

// Reaches a program from other threads; may outlive the program.
class ProgramHandle {
 public:
  ProgramHandle() = default;
  explicit ProgramHandle(std::shared_ptr<detail::ProgramState> state) : state_(std::move(state)) {}
  // Blocks until the loop takes msg; false once the program has ended (or for an empty handle).
  // A message sent before Run starts waits for it. Called on the loop thread itself (from Update),
  // it queues the message and returns at once, since waiting there could never end.
  bool Send(Msg msg) const;
  // Asks the program to end; harmless after the end.
  void Quit() const;
  // Writes bytes to the terminal between two frames (titles, notifications, clipboard sequences,
  // the bell); held while a child has the terminal; dropped after the end.
  void WriteRaw(std::string bytes) const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::ProgramState> state_;
};

// The model must outlive the program, and the program must not be destroyed while Run runs.
class Program {
 public:
  explicit Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until a quit. Ok after Quit; an error of kind Cancelled when SIGTERM or SIGHUP ended it,
  // or an error when the terminal could not be set up or another program is running. An
  // exception from Update, View or a command is rethrown after the terminal was restored. A
  // program runs once.
  base::Status Run();

  ProgramHandle Handle() const { return ProgramHandle(state_); }
  bool Send(Msg msg) const { return Handle().Send(std::move(msg)); }
  void Quit() const { Handle().Quit(); }
  void WriteRaw(std::string bytes) const { Handle().WriteRaw(std::move(bytes)); }

 private:
  class Loop;
  Model& model_;
  ProgramOptions options_;
  std::shared_ptr<detail::ProgramState> state_;
};

}  // namespace lumect::ui
