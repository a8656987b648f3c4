// Test helpers: a pseudo-terminal pair, a reader that collects what a program writes to it, a
// virtual screen (libvterm) to replay those bytes on, and a model that records its messages.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vterm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/process.h"
#include "base/utf8.h"
#include "ui/key.h"
#include "ui/program.h"

namespace lumect::ui::uitest {

using namespace std::chrono_literals;

// The program side is the slave; the test writes input to and reads output from the master.
class Pty {
 public:
  explicit Pty(int cols = 80, int rows = 24) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) master_ = slave_ = -1;
    if (master_ >= 0) {
      ::fcntl(master_, F_SETFD, FD_CLOEXEC);
      ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    }
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Pty() {
    stop_ = true;
    reader_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool Ok() const { return master_ >= 0; }
  int Slave() const { return slave_; }

  void Resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  // Types bytes into the terminal.
  void Type(std::string_view bytes) { (void)base::WriteAll(master_, bytes); }

  // Everything the program wrote so far.
  std::string Output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  // Waits until the output holds needle (after position from); false on time-out.
  bool WaitOutput(std::string_view needle, size_t from = 0, std::chrono::milliseconds t = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(
        lk, t, [&] { return out_.size() >= from && out_.find(needle, from) != std::string::npos; });
  }

  // What `stty -a` says about the terminal.
  std::string Stty() {
    base::Command cmd;
    cmd.argv = {"stty", "-a"};
    cmd.stdIn = base::Stdio::Descriptor(slave_);
    auto out = base::Output(base::Context::Background(), std::move(cmd));
    return out ? out->stdOut : "stty failed";
  }

 private:
  void readLoop() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      {
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

// A virtual terminal screen.
class Screen {
 public:
  Screen(int cols, int rows) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~Screen() { vterm_free(vt_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  void Resize(int cols, int rows) { vterm_set_size(vt_, rows, cols); }
  // The cursor's (column, row).
  std::pair<int, int> CursorAt() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {pos.col, pos.row};
  }

  // The row's characters, trailing blanks dropped; a wide character is listed once.
  std::string Row(int row) const {
    int rows = 0, cols = 0;
    vterm_get_size(vt_, &rows, &cols);
    std::string out;
    for (int col = 0; col < cols;) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      if (cell.chars[0] == 0) {
        out.push_back(' ');
      } else {
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
          base::AppendRune(out, cell.chars[i]);
        }
      }
      col += cell.width > 0 ? cell.width : 1;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::vector<std::string> Rows() const {
    int rows = 0, cols = 0;
    vterm_get_size(vt_, &rows, &cols);
    std::vector<std::string> out;
    for (int r = 0; r < rows; ++r) out.push_back(Row(r));
    return out;
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

// One line per message, for comparing what a program received.
inline std::string Describe(const Msg& m) {
  if (const auto* k = m.As<KeyPressMsg>()) {
    std::string s = fmt::format("{} {}", k->repeat ? "repeat" : "press", k->String());
    if (!k->text.empty()) s += fmt::format(" [{}]", k->text);
    return s;
  }
  if (const auto* k = m.As<KeyReleaseMsg>()) return "release " + k->String();
  if (const auto* e = m.As<MouseClickMsg>())
    return fmt::format("click {} {},{}", e->String(), e->x, e->y);
  if (const auto* e = m.As<MouseReleaseMsg>()) {
    return fmt::format("mouseup {} {},{}", e->String(), e->x, e->y);
  }
  if (const auto* e = m.As<MouseMotionMsg>()) {
    return fmt::format("motion {} {},{}", e->String(), e->x, e->y);
  }
  if (const auto* e = m.As<MouseWheelMsg>())
    return fmt::format("wheel {} {},{}", e->String(), e->x, e->y);
  if (const auto* p = m.As<PasteMsg>()) return "paste " + p->content;
  if (m.Is<FocusMsg>()) return "focus";
  if (m.Is<BlurMsg>()) return "blur";
  if (m.Is<SequenceMsg>()) return "seq";
  if (const auto* w = m.As<WindowSizeMsg>()) return fmt::format("size {}x{}", w->width, w->height);
  return m.TypeName();
}

// A model that records every message; react decides the command for each (none by default).
class Recorder : public Model {
 public:
  std::function<Cmd(const Msg&)> react;
  std::function<ui::View()> view = [] { return ui::View{.content = "ready"}; };

  Cmd Update(const Msg& m) override {
    {
      std::lock_guard lk(mu_);
      msgs_.push_back(m);
    }
    cv_.notify_all();
    return react ? react(m) : Cmd{};
  }
  ui::View View() const override { return view(); }

  std::vector<Msg> Messages() const {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return msgs_.size();
  }
  // Waits until at least n messages arrived.
  bool WaitCount(size_t n, std::chrono::milliseconds t = 10s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return msgs_.size() >= n; });
  }
  // Waits until a message satisfies pred.
  bool WaitUntil(const std::function<bool(const Msg&)>& pred,
                 std::chrono::milliseconds t = 10s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] {
      for (const auto& m : msgs_) {
        if (pred(m)) return true;
      }
      return false;
    });
  }
  // Waits until a message of type T arrived.
  template <typename T>
  bool WaitFor(std::chrono::milliseconds t = 10s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] {
      for (const auto& m : msgs_) {
        if (m.Is<T>()) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Msg> msgs_;
};

}  // namespace lumect::ui::uitest
