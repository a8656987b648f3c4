#include "app/saver.h"

#include <algorithm>
#include <utility>

namespace lumect::app {

namespace {

// Between two writes of states in passing, at least this many times the last write's duration.
constexpr int kPaceFactor = 10;
// Writes quicker than this are not paced at all.
constexpr auto kUnpacedWrite = std::chrono::milliseconds(2);
// After a slow write, a state in passing also waits for this many newer versions: a count, not a
// time, so that a short turn's states in passing are never written whatever the machine's pace.
constexpr uint64_t kPacedVersions = 12;

// The user's prompt just added, or an answer that asks for no tool: a state worth having on disk
// at once.
bool AtRest(const std::vector<provider::Message>& messages) {
  if (messages.empty()) return true;
  const auto& last = messages.back();
  if (last.Role == provider::kRoleUser) return true;
  return last.Role == provider::kRoleAssistant && (!last.ToolCalls || last.ToolCalls->empty());
}

}  // namespace

SessionSaver::SessionSaver(session::Session record, Notice notice, Write write, base::Clock* clock)
    : write_(std::move(write)),
      notice_(std::move(notice)),
      clock_(clock != nullptr ? clock : &base::RealClock()),
      shared_(std::make_shared<Shared>()),
      record_(std::move(record)) {
  if (!write_) write_ = [](session::Session& s) { return s.Save(); };
  thread_ = std::thread([this] { run(); });
}

SessionSaver::~SessionSaver() {
  (void)Close();
}

void SessionSaver::Submit(std::vector<provider::Message> messages) {
  for (auto& m : messages) {
    if (m.Role == provider::kRoleAssistant) {
      m.Content = session::detail::StripSessionSummaryTag(m.Content);
    }
  }
  const bool atRest = AtRest(messages);
  {
    std::lock_guard lock(shared_->mu);
    if (stopping_) return;
    // Nothing changed since the last history handed over (written or about to be).
    if (messages == record_.Messages) return;
    record_.Messages = std::move(messages);
    ++submitted_;
    atRest_ = atRest;
  }
  shared_->cv.notify_all();
}

bool SessionSaver::mayWriteLocked() const {
  if (written_ >= submitted_) return false;
  if (stopping_ || flushing_ > 0 || atRest_) return true;
  return shared_->paceOver && (!slow_ || submitted_ - written_ >= kPacedVersions);
}

base::Status SessionSaver::Flush() {
  std::unique_lock lock(shared_->mu);
  const uint64_t target = submitted_;
  ++flushing_;
  shared_->cv.notify_all();
  shared_->cv.wait(lock, [&] { return written_ >= target; });
  --flushing_;
  if (lastError_) return base::Fail(*lastError_);
  return base::Ok();
}

base::Status SessionSaver::Close() {
  {
    std::lock_guard lock(shared_->mu);
    if (closed_) return *closed_;
  }
  base::Status st = Flush();
  {
    std::lock_guard lock(shared_->mu);
    stopping_ = true;
  }
  shared_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  paceTimer_.reset();
  std::lock_guard lock(shared_->mu);
  if (!closed_) closed_ = st;
  return *closed_;
}

bool SessionSaver::LastSaveFailed() const {
  std::lock_guard lock(shared_->mu);
  return lastError_.has_value();
}

session::Session SessionSaver::Record() const {
  std::lock_guard lock(shared_->mu);
  return record_;
}

bool SessionSaver::AnyMessage(const std::function<bool(const provider::Message&)>& pred) const {
  std::lock_guard lock(shared_->mu);
  return std::any_of(record_.Messages.begin(), record_.Messages.end(), pred);
}

void SessionSaver::run() {
  std::unique_lock lock(shared_->mu);
  for (;;) {
    shared_->cv.wait(lock,
                     [&] { return (stopping_ && written_ >= submitted_) || mayWriteLocked(); });
    if (written_ >= submitted_) return;  // stopping with nothing left
    const uint64_t version = submitted_;
    session::Session copy = record_;
    lock.unlock();
    const auto started = clock_->Now();
    base::Status st = write_(copy);
    const auto took = clock_->Now() - started;
    // A slow write (a long conversation) spaces out the next write of a state in passing. The
    // timer is made and dropped without the lock: it takes the lock when it fires.
    std::unique_ptr<base::Timer> pace;
    if (took >= kUnpacedWrite) {
      {
        std::lock_guard paceLock(shared_->mu);
        shared_->paceOver = false;
      }
      pace = clock_->NewTimer(took * kPaceFactor, [shared = shared_] {
        {
          std::lock_guard paceLock(shared->mu);
          shared->paceOver = true;
        }
        shared->cv.notify_all();
      });
    }
    paceTimer_ = std::move(pace);  // the previous timer, if any, is stopped here
    lock.lock();
    slow_ = took >= kUnpacedWrite;
    // The store stamps and derives fields of the record as it saves; keep them, with the newest
    // history, for the next save.
    if (st) {
      auto messages = std::move(record_.Messages);
      record_ = std::move(copy);
      record_.Messages = std::move(messages);
      failing_ = false;
      lastError_.reset();
    } else {
      lastError_ = st.error();
      if (!failing_ && notice_) {
        failing_ = true;
        std::string text = "Error: saving session: " + st.error().Text();
        lock.unlock();
        notice_(text);
        lock.lock();
      }
      failing_ = true;
    }
    written_ = version;
    shared_->cv.notify_all();
  }
}

}  // namespace lumect::app
