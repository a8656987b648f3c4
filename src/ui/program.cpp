/*
 * Runs a model on a single loop thread that reads a message queue, calls Update and draws the
 * view. The input reader thread, worker threads, timers and handles put work into one shared state
 * object under its mutex, and the loop sleeps on a condition variable until a message or raw bytes
 * are there. Signal handlers only write a byte to a pipe, which the reader thread turns into a
 * message. Setup goes terminal settings, signal pipe, handlers, reader; leaving undoes this
 * through destructors, so an exception takes the same way out as a quit. Once the state has ended,
 * late posts are dropped and blocked senders return false.
 */
#include "ui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/process_threads.h"
#include "ui/input.h"
#include "ui/terminal.h"

namespace lumect::ui {
namespace detail {

// An exception that escaped a command or a timer; the loop rethrows it.
struct PanicMsg {
  std::exception_ptr error;
};
// SIGTERM or SIGHUP.
struct SignalMsg {
  int sig = 0;
};

// Shared by the program, its handles, the reader and the worker threads, so it can outlive the
// Program. Every field is used under mu, except the flags inside TimerEntry, which are atomic.
struct ProgramState {
  struct Entry {
    Msg msg;
    uint64_t ticket = 0;  // a blocked sender's, 0 for a posted message
  };
  struct TimerEntry {
    std::unique_ptr<base::Timer> timer;
    // Shared with the timer's callback, which sets it, so that AddTimer can later drop the entry.
    std::shared_ptr<std::atomic<bool>> fired;
  };

  std::mutex mu;
  std::condition_variable wake;   // the loop waits for work
  std::condition_variable taken;  // senders wait for their message to be taken
  std::deque<Entry> queue;
  std::vector<std::string> raw;
  uint64_t nextTicket = 1;
  uint64_t lastTaken = 0;  // tickets are taken in order
  bool started = false;
  bool ended = false;
  std::thread::id loopThread;
  std::vector<TimerEntry> timers;

  // Never waits for the loop. front puts a window size ahead of keys already queued, so that these
  // are handled at the new size.
  void Post(Msg m, bool front = false) {
    std::lock_guard lk(mu);
    if (ended) return;
    if (front) {
      queue.push_front({std::move(m), 0});
    } else {
      queue.push_back({std::move(m), 0});
    }
    wake.notify_one();
  }

  // Queues the message with a ticket and sleeps until Take has reached that ticket or End was
  // called.
  bool Send(Msg m) {
    std::unique_lock lk(mu);
    if (ended) return false;
    // Before Run starts, loopThread is the default id, which equals no running thread, so early
    // senders wait like others.
    if (std::this_thread::get_id() == loopThread) {
      // The loop cannot take a message while it waits for itself: queue it and go on.
      queue.push_back({std::move(m), 0});
      wake.notify_one();
      return true;
    }
    // Numbered and queued under one lock, so tickets rise along the queue. With tickets 1 and 2
    // waiting, taking 1 sets lastTaken to 1: the first sender returns and the second sleeps on.
    const uint64_t ticket = nextTicket++;
    queue.push_back({std::move(m), ticket});
    wake.notify_one();
    taken.wait(lk, [&] { return lastTaken >= ticket || ended; });
    // Checked again because End also ends the wait. A message taken just before the end still
    // counts as delivered.
    return lastTaken >= ticket;
  }

  std::optional<Msg> Take() {
    std::lock_guard lk(mu);
    if (queue.empty()) return std::nullopt;
    Entry e = std::move(queue.front());
    queue.pop_front();
    // Releases the sender before the model has seen the message: Send promises that it was taken,
    // not that it was handled. All senders share one condition variable, hence notify_all.
    if (e.ticket != 0) {
      lastTaken = e.ticket;
      taken.notify_all();
    }
    return std::move(e.msg);
  }

  void WriteRaw(std::string bytes) {
    std::lock_guard lk(mu);
    if (ended) return;
    raw.push_back(std::move(bytes));
    wake.notify_one();
  }

  std::vector<std::string> TakeRaw() {
    std::lock_guard lk(mu);
    return std::exchange(raw, {});
  }

  // Also sweeps out timers that have fired, so the list doesn't grow with each tick of a model
  // that keeps arming timers.
  void AddTimer(TimerEntry t) {
    std::vector<TimerEntry> done;
    {
      std::lock_guard lk(mu);
      for (auto it = timers.begin(); it != timers.end();) {
        if (it->fired->load()) {
          done.push_back(std::move(*it));
          it = timers.erase(it);
        } else {
          ++it;
        }
      }
      // End has already emptied the list, so a timer added later is stopped here instead of being
      // kept.
      if (ended) {
        done.push_back(std::move(t));
      } else {
        timers.push_back(std::move(t));
      }
    }
  }  // handles are destroyed (stopped) without the lock held

  // May be called repeatedly; Run's guards and the destructor all do. It wakes senders but not the
  // loop, so a running loop has to be ended by a message.
  void End() {
    std::vector<TimerEntry> stopped;
    {
      std::lock_guard lk(mu);
      ended = true;
      queue.clear();
      raw.clear();
      // Swapped out so the handles die after the lock is released; a callback that is running may
      // need mu in Post.
      stopped.swap(timers);
      taken.notify_all();
    }
  }
};

}  // namespace detail

namespace {

using detail::ProgramState;

// Signal handlers and signalWriteFd belong to the whole process, so only one program may run at a
// time.
std::atomic<bool> programRunning{false};
std::atomic<int> signalWriteFd{-1};

// Does only what is allowed inside a signal handler: an atomic load and a write. errno is put back
// because the interrupted code may be about to read it.
extern "C" void onProgramSignal(int sig) {
  const int saved = errno;
  const int fd = signalWriteFd.load();
  if (fd >= 0) {
    // One byte holds the signal number: SIGTERM is written as 15, and readSignals gets 15 back.
    const auto c = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }
  errno = saved;
}

// An empty handler instead of SIG_IGN: an ignored signal stays ignored across exec, while a caught
// one returns to its default in the child.
extern "C" void onSignalWhileChildRuns(int) {}

// Installs one handler for several signals and puts the previous ones back on destruction. Only
// signals whose installation succeeded are remembered.
class SignalHandlers {
 public:
  SignalHandlers(std::initializer_list<int> sigs, void (*handler)(int)) {
    for (int sig : sigs) {
      struct sigaction sa {};
      sa.sa_handler = handler;
      sigemptyset(&sa.sa_mask);
      // Restarts interrupted reads and writes. poll is not restarted, which is why the reader
      // checks for EINTR.
      sa.sa_flags = SA_RESTART;
      struct sigaction old {};
      if (::sigaction(sig, &sa, &old) == 0) saved_.push_back({sig, old});
    }
  }
  ~SignalHandlers() {
    // Goes in installation order, so a signal must not be listed twice: the second entry would
    // hold our own handler and put it back last.
    for (auto& [sig, old] : saved_) ::sigaction(sig, &old, nullptr);
  }
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> saved_;
};

// Both ends are non-blocking, so a signal handler can't hang on a full pipe, and close-on-exec, so
// children don't inherit them. Both stay -1 if creation fails.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // If the pipe is full the byte is lost, but the read end is readable already and poll wakes
  // anyway.
  void Poke() const {
    const char c = 0;
    [[maybe_unused]] auto n = ::write(w, &c, 1);
  }
  void Drain() const {
    char buf[64];
    // Ends when the empty non-blocking pipe makes read return -1; on a blocking pipe this would
    // hang.
    while (::read(r, buf, sizeof buf) > 0) {
    }
  }
};

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// Reads the terminal on a thread of its own, decodes, and posts the messages; also turns the
// signals that reach the signal pipe into messages. Pauses while a child has the terminal.
class InputReader {
 public:
  InputReader(int in, int signalFd, int sizeFd, std::chrono::milliseconds escapeTimeout,
              std::shared_ptr<ProgramState> state, std::string pending)
      : in_(in),
        signalFd_(signalFd),
        sizeFd_(sizeFd),
        escapeTimeout_(escapeTimeout),
        state_(std::move(state)),
        pending_(std::move(pending)) {}
  ~InputReader() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { run(); });
  }

  void Stop() {
    // Makes a second call do nothing: Run's guard stops the reader first and the destructor calls
    // this again.
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    // The thread may be in either of two waits: the condition variable reaches it while paused,
    // the poke reaches it inside poll.
    cv_.notify_all();
    wake_.Poke();
    thread_.join();
  }

  // Returns once the reader reads nothing more until Resume.
  void Pause() {
    std::unique_lock lk(mu_);
    // Without a running thread nobody would ever set paused_, and the wait below would not end.
    if (!thread_.joinable() || exited_) return;
    pause_ = true;
    wake_.Poke();
    cv_.wait(lk, [&] { return paused_ || exited_; });
  }

  void Resume() {
    {
      std::lock_guard lk(mu_);
      pause_ = false;
    }
    cv_.notify_all();
  }

 private:
  void post(std::vector<Msg>& msgs) {
    for (auto& m : msgs) state_->Post(std::move(m));
    msgs.clear();
  }

  void run() {
    std::vector<Msg> msgs;
    // Goes through the same decoder before the first read, so earlier input keeps its place ahead
    // of live input.
    if (!pending_.empty()) {
      decoder_.Feed(pending_, msgs);
      post(msgs);
    }
    bool inputOpen = in_ >= 0;
    char buf[16384];
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (stop_) break;
        if (pause_) {
          paused_ = true;
          cv_.notify_all();
          cv_.wait(lk, [&] { return !pause_ || stop_; });
          paused_ = false;
          continue;
        }
      }
      // poll skips negative descriptors, so after the end of input the thread still serves signals
      // and wake-ups without spinning on a closed input.
      pollfd fds[3] = {
          {inputOpen ? in_ : -1, POLLIN, 0}, {wake_.r, POLLIN, 0}, {signalFd_, POLLIN, 0}};
      // Waits without limit unless the decoder holds an unfinished sequence. With the default 50
      // ms, a lone ESC makes poll return 0 after that time, and Flush settles it as a key.
      const int timeout = decoder_.Waiting() ? static_cast<int>(escapeTimeout_.count()) : -1;
      const int r = ::poll(fds, 3, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r == 0) {
        decoder_.Flush(msgs);
        post(msgs);
        continue;
      }
      if (fds[1].revents != 0) {
        wake_.Drain();
        continue;  // look at stop and pause before reading on
      }
      if (fds[2].revents & POLLIN) readSignals();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        // Also reached on a hang-up or an error, since only read tells leftover bytes from the end
        // of the input.
        const ssize_t n = ::read(in_, buf, sizeof buf);
        if (n > 0) {
          decoder_.Feed(std::string_view(buf, static_cast<size_t>(n)), msgs);
          post(msgs);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          inputOpen = false;  // the end of the input, or a terminal that went away
          decoder_.Flush(msgs);
          post(msgs);
        }
      }
    }
    // Releases a Pause that is waiting while the thread leaves, for example after poll failed.
    std::lock_guard lk(mu_);
    exited_ = true;
    cv_.notify_all();
  }

  void readSignals() {
    unsigned char sigs[64];
    const ssize_t n = ::read(signalFd_, sigs, sizeof sigs);
    for (ssize_t i = 0; i < n; ++i) {
      const int sig = sigs[i];
      if (sig == SIGWINCH) {
        // The signal carries no size, so the terminal is asked now. Several queued SIGWINCH bytes
        // just report the current size again.
        if (auto size = TerminalSize(sizeFd_)) state_->Post(*size);
      } else {
        state_->Post(detail::SignalMsg{sig});
      }
    }
  }

  const int in_;
  const int signalFd_;
  const int sizeFd_;
  const std::chrono::milliseconds escapeTimeout_;
  std::shared_ptr<ProgramState> state_;
  std::string pending_;
  Pipe wake_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // pause_ is the loop's request and paused_ the reader's answer; Pause returns only on the
  // answer, because a read may still be under way when the request is made.
  bool pause_ = false;
  bool paused_ = false;
  bool exited_ = false;
  Decoder decoder_;
};

}  // namespace

// ---- commands

Msg Cmd::operator()() const {
  // Used when a caller runs the command directly; the loop arms a timer instead. Without a clock
  // of its own the command takes the real one, as the program's clock isn't known here.
  if (timer_) {
    base::Clock& clock = timer_->clock ? *timer_->clock : base::RealClock();
    (void)clock.Sleep(base::Context::Background(), timer_->delay);
    return timer_->fn(clock.Now());
  }
  if (fn_) return fn_();
  return {};
}

Cmd Cmd::Message(Msg msg) {
  Cmd c;
  // Returns a copy, so the command can be run more than once.
  c.fn_ = [m = std::move(msg)] { return m; };
  c.immediate_ = true;
  return c;
}

Cmd Batch(std::vector<Cmd> cmds) {
  // Three commands of which two are absent come back as the remaining one, without a BatchMsg
  // around it.
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return std::move(cmds.front());
  return Cmd::Message(BatchMsg{std::move(cmds)});
}

Cmd Quit() {
  return Cmd::Message(QuitMsg{});
}

Cmd Tick(std::chrono::nanoseconds d, std::function<Msg(base::TimePoint)> fn, base::Clock* clock) {
  Cmd c;
  // Nothing starts yet: the delay counts from when the loop dispatches the command. A null clock
  // is resolved only then.
  c.timer_ = std::make_shared<const Cmd::TimerSpec>(Cmd::TimerSpec{d, std::move(fn), clock});
  return c;
}

Cmd Exec(ExecCommand command, std::function<Msg(base::Status)> done) {
  return Cmd::Message(ExecMsg{std::move(command), std::move(done)});
}

// ---- handle

bool ProgramHandle::Send(Msg msg) const {
  return state_ && state_->Send(std::move(msg));
}

void ProgramHandle::Quit() const {
  // Queued at the back, so messages already waiting are handled before the program ends.
  if (state_) state_->Post(QuitMsg{});
}

void ProgramHandle::WriteRaw(std::string bytes) const {
  if (state_) state_->WriteRaw(std::move(bytes));
}

// ---- the loop

class Program::Loop {
 public:
  explicit Loop(Program& p) : model_(p.model_), options_(p.options_), state_(p.state_) {}

  // The locals' order matters: they are destroyed in reverse, so the terminal is restored first,
  // then the old handlers return, and the signal pipe closes last.
  base::Status Run() {
    in_ = options_.input;
    out_ = options_.output;
    // Settings are touched only if they could be saved. Input from a pipe leaves isTty_ false, and
    // each later change of mode is skipped.
    isTty_ = ::isatty(in_) == 1 && ::tcgetattr(in_, &saved_) == 0;
    if (isTty_) {
      raw_ = RawMode(saved_);
      if (::tcsetattr(in_, TCSANOW, &raw_) != 0) {
        return base::Fail(base::Error::FromErrno(errno, "setting the terminal to raw mode"));
      }
    }
    // Input and output may be different devices; the one that gave a size is remembered for
    // SIGWINCH.
    std::optional<WindowSizeMsg> size = TerminalSize(out_);
    sizeFd_ = out_;
    if (!size) {
      size = TerminalSize(in_);
      sizeFd_ = in_;
    }
    if (size) renderer_.Resize(size->width, size->height);

    Pipe signals;
    // Set before the handlers are installed, so the first signal already finds its pipe.
    signalWriteFd.store(signals.w);
    SignalHandlers handlers({SIGTERM, SIGHUP, SIGWINCH}, onProgramSignal);
    InputReader reader(in_, signals.r, sizeFd_, options_.escapeTimeout, state_,
                       std::move(options_.pendingInput));
    reader_ = &reader;
    // However the loop is left: no more messages, input stopped, modes off, settings back.
    struct Restore {
      Loop& loop;
      InputReader& reader;
      ~Restore() {
        // End comes first so that nothing more is queued, then the reader is joined so that it no
        // longer reads the terminal when the old settings return.
        loop.state_->End();
        reader.Stop();
        loop.write(loop.renderer_.Suspend());
        if (loop.isTty_) ::tcsetattr(loop.in_, TCSANOW, &loop.saved_);
        signalWriteFd.store(-1);
      }
    } restore{*this, reader};
    // Started only once the guard exists, so an exception from Init or the first View still stops
    // the thread.
    reader.Start();

    // In front because pending input or early senders may have queued messages already.
    if (size) state_->Post(*size, /*front=*/true);
    dispatch(model_.Init());
    render();
    while (!quit_) {
      {
        std::unique_lock lk(state_->mu);
        state_->wake.wait(lk, [&] { return !state_->queue.empty() || !state_->raw.empty(); });
      }
      int handled = 0;
      // The cap keeps frames coming under a flood: 600 waiting messages are handled as 256, 256
      // and 88, with a frame after each group.
      while (!quit_ && handled < 256) {
        std::optional<Msg> m = state_->Take();
        if (!m) break;
        handle(std::move(*m));
        ++handled;
      }
      // Written after the group's messages and before its frame, never inside a frame. Raw bytes
      // alone cause no redraw.
      for (const auto& bytes : state_->TakeRaw()) write(bytes);
      if (handled > 0) render();
    }
    if (endError_) return base::Fail(std::move(*endError_));
    return base::Ok();
  }

 private:
  // Control messages are consumed here and never reach Update. A window size goes to the renderer
  // first, so the next frame fits, and then to the model.
  void handle(Msg msg) {
    if (msg.Is<QuitMsg>()) {
      quit_ = true;
      return;
    }
    if (const auto* b = msg.As<BatchMsg>()) {
      for (const Cmd& c : b->cmds) dispatch(c);
      return;
    }
    if (const auto* e = msg.As<ExecMsg>()) {
      exec(*e);
      return;
    }
    // Brings the exception onto the loop thread, where it leaves Run through the guard that
    // restores the terminal.
    if (const auto* p = msg.As<detail::PanicMsg>()) std::rethrow_exception(p->error);
    if (const auto* s = msg.As<detail::SignalMsg>()) {
      quit_ = true;
      endError_ =
          base::Error(fmt::format("ended by {}", signalName(s->sig)), base::ErrorKind::Cancelled);
      return;
    }
    if (const auto* w = msg.As<WindowSizeMsg>()) renderer_.Resize(w->width, w->height);
    dispatch(model_.Update(msg));
  }

  // Three routes: timers go to a clock, ready messages run right here, and other commands get a
  // thread, because they may block.
  void dispatch(const Cmd& cmd) {
    if (!cmd) return;
    if (cmd.timer_) {
      armTimer(*cmd.timer_);
      return;
    }
    if (cmd.immediate_) {
      Msg m = cmd.fn_();
      // Control messages act at once instead of queueing, so a Quit returned from Update ends the
      // program ahead of messages that are still waiting.
      if (m.Is<QuitMsg>() || m.Is<BatchMsg>() || m.Is<ExecMsg>()) {
        handle(std::move(m));
      } else if (m) {
        state_->Post(std::move(m));
      }
      return;
    }
    // A command may still wait for something when the program ends (the events of a session
    // that the front end closes next): the process owns its thread and joins it at program end.
    base::StartOwnedThread([state = state_, fn = cmd.fn_] {
      Msg m;
      try {
        m = fn();
      } catch (...) {
        // An exception that left the thread function would terminate the process, so it travels as
        // a message.
        state->Post(detail::PanicMsg{std::current_exception()});
        return;
      }
      if (m) state->Post(std::move(m));
    });
  }

  void armTimer(const Cmd::TimerSpec& spec) {
    base::Clock* clock = spec.clock ? spec.clock : options_.clock;
    if (!clock) clock = &base::RealClock();
    auto fired = std::make_shared<std::atomic<bool>>(false);
    // The state owns the timer and the timer its callback; a strong pointer here would close a
    // cycle and keep all three alive.
    std::weak_ptr<ProgramState> weak = state_;
    auto timer = clock->NewTimer(spec.delay, [weak, fn = spec.fn, clock, fired] {
      fired->store(true);
      auto state = weak.lock();
      if (!state) return;
      Msg m;
      try {
        m = fn(clock->Now());
      } catch (...) {
        state->Post(detail::PanicMsg{std::current_exception()});
        return;
      }
      if (m) state->Post(std::move(m));
    });
    state_->AddTimer({std::move(timer), std::move(fired)});
  }

  // Runs on the loop thread, so messages that arrive meanwhile stay queued until the child has
  // ended.
  void exec(const ExecMsg& m) {
    // Must come first: a reader still in poll would take keys meant for the child.
    reader_->Pause();
    write(renderer_.Suspend());
    if (isTty_) {
      const termios child = options_.childMode ? *options_.childMode : CookedMode(saved_);
      ::tcsetattr(in_, TCSANOW, &child);
    }
    base::Status result;
    {
      // Ctrl+C and Ctrl+\ in the child's terminal signal us too; they are the child's.
      SignalHandlers quiet({SIGINT, SIGQUIT}, onSignalWhileChildRuns);
      base::Command cmd;
      cmd.argv = m.command.argv;
      cmd.dir = m.command.dir;
      cmd.env = m.command.env;
      cmd.stdIn = base::Stdio::Descriptor(in_);
      cmd.stdOut = base::Stdio::Descriptor(out_);
      cmd.stdErr = base::Stdio::Descriptor(out_);
      auto proc = base::Process::Start(std::move(cmd));
      if (!proc) {
        result = base::Fail(proc.error());
      } else if (auto st = proc->Wait(); !st) {
        result = base::Fail(st.error());
      } else if (!st->Success()) {
        result = base::Fail(base::Error(st->Text()));
      }
    }
    // Raw mode returns before the reader resumes, so no input is read in the child's line mode.
    if (isTty_) ::tcsetattr(in_, TCSANOW, &raw_);
    if (auto size = TerminalSize(sizeFd_);
        size && (size->width != renderer_.Width() || size->height != renderer_.Height())) {
      // Puts a size changed during the child ahead of the queue, so the messages behind it are
      // handled at the new size.
      state_->Post(*size, /*front=*/true);
    }
    reader_->Resume();
    if (m.done) {
      if (Msg r = m.done(std::move(result))) state_->Post(std::move(r));
    }
  }

  void render() { write(renderer_.Render(model_.View())); }

  void write(std::string_view bytes) {
    if (!bytes.empty()) (void)base::WriteAll(out_, bytes);
  }

  Model& model_;
  // A reference to the program's own options: Run moves pendingInput out of them, which is fine as
  // a program runs once.
  ProgramOptions& options_;
  std::shared_ptr<ProgramState> state_;
  int in_ = -1;
  int out_ = -1;
  int sizeFd_ = -1;
  bool isTty_ = false;
  termios saved_{};
  termios raw_{};
  Renderer renderer_;
  // Points to a local of Run, so it is valid only while Run is active.
  InputReader* reader_ = nullptr;
  bool quit_ = false;
  std::optional<base::Error> endError_;
};

Program::Program(Model& model, ProgramOptions options)
    : model_(model), options_(std::move(options)), state_(std::make_shared<ProgramState>()) {}

Program::~Program() {
  state_->End();
}

base::Status Program::Run() {
  {
    std::lock_guard lk(state_->mu);
    // ended is checked too, so a program that has ended can't start. Both flags and loopThread
    // change under the lock that Send takes.
    if (state_->started || state_->ended) return base::Failf("the program has already run");
    state_->started = true;
    state_->loopThread = std::this_thread::get_id();
  }
  if (programRunning.exchange(true)) {
    // Releases senders already waiting for this program, which can't be started again.
    state_->End();
    return base::Failf("another program is running");
  }
  // Senders learn of the end on every way out, early failures included.
  struct Running {
    ProgramState& state;
    ~Running() {
      // Runs after Loop::Run has put the old handlers back, so the next program doesn't overlap
      // with this one.
      state.End();
      programRunning.store(false);
    }
  } running{*state_};
  Loop loop(*this);
  return loop.Run();
}

}  // namespace lumect::ui
