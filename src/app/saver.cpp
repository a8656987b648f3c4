#include "app/saver.h"

#include <utility>

namespace lumect::app {

SessionSaver::SessionSaver(session::Session record, Notice notice, Write write)
    : write_(std::move(write)), notice_(std::move(notice)), record_(std::move(record)) {
  if (!write_) write_ = [](session::Session& s) { return s.Save(); };
  thread_ = std::thread([this] { run(); });
}

SessionSaver::~SessionSaver() {
  (void)Close();
}

void SessionSaver::Submit(std::vector<provider::Message> messages) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    record_.SetMessages(std::move(messages));
    ++submitted_;
  }
  cv_.notify_all();
}

base::Status SessionSaver::Flush() {
  std::unique_lock lock(mu_);
  uint64_t target = submitted_;
  cv_.wait(lock, [&] { return written_ >= target; });
  if (firstError_) {
    base::Error err = std::move(*firstError_);
    firstError_.reset();
    return base::Fail(std::move(err));
  }
  return base::Ok();
}

base::Status SessionSaver::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return *closed_;
  }
  base::Status st = Flush();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  if (!closed_) closed_ = st;
  return *closed_;
}

session::Session SessionSaver::Record() const {
  std::lock_guard lock(mu_);
  return record_;
}

void SessionSaver::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || written_ < submitted_; });
    if (written_ >= submitted_) return;  // stopping with nothing left
    uint64_t version = submitted_;
    session::Session copy = record_;
    lock.unlock();
    base::Status st = write_(copy);
    lock.lock();
    // The store stamps and derives fields of the record as it saves; keep them, with the newest
    // history, for the next save.
    if (st) {
      auto messages = std::move(record_.Messages);
      record_ = std::move(copy);
      record_.Messages = std::move(messages);
      failing_ = false;
    } else {
      if (!firstError_) firstError_ = st.error();
      if (!failing_ && notice_) {
        failing_ = true;
        std::string text = "Could not save conversation: " + st.error().Text();
        lock.unlock();
        notice_(text);
        lock.lock();
      }
      failing_ = true;
    }
    written_ = version;
    cv_.notify_all();
  }
}

}  // namespace lumect::app
