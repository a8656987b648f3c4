// Writes the persisted session while the agent runs. The agent hands over its history and goes
// on at once; one writer thread saves the newest history it was given (an older one not yet
// written is replaced), so the agent never waits for the disk.
//
// A history equal to the last one handed over is not written again. A history at rest (the
// user's prompt just added, or a final answer) is written as soon as the writer is free; the
// states in between follow a slow write only once ten times that write's duration has passed
// and at least twelve newer histories were handed over, so a long conversation whose every save
// rewrites a large file is written twice in a turn of a few tool rounds (its prompt and its
// answer), however fast the machine, and still now and then during a long turn.
// Flush and Close write what is pending at once.
//
// A failed save is told ("Error: saving session: <cause>") through the mode's notice path once
// until a save succeeds again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "provider/message.h"
#include "session/session.h"

namespace lumect::app {

class SessionSaver {
 public:
  using Write = std::function<base::Status(session::Session&)>;
  using Notice = std::function<void(const std::string&)>;

  // record is the session as it stands on disk; write saves the record (the record's own Save
  // when null); notice may be null; clock (the real one when null) paces the writes.
  SessionSaver(session::Session record, Notice notice, Write write = nullptr,
               base::Clock* clock = nullptr);
  // Flushes and stops the writer.
  ~SessionSaver();
  SessionSaver(const SessionSaver&) = delete;
  SessionSaver& operator=(const SessionSaver&) = delete;

  // Hands the history over for saving; returns at once. Dropped once the saver is closed.
  void Submit(std::vector<provider::Message> messages);
  // Writes what is pending and waits for it; the error of the last save when it failed, so an
  // error means the newest history handed over is not on disk.
  base::Status Flush();
  // Flushes, then stops the writer; later calls return the same result.
  base::Status Close();
  // Whether the last save failed.
  bool LastSaveFailed() const;
  // A copy of the record as last handed over.
  session::Session Record() const;
  // Whether a message of the history last handed over satisfies pred; looks without copying it.
  bool AnyMessage(const std::function<bool(const provider::Message&)>& pred) const;

 private:
  // What the writer thread and a pacing timer share; the timer may outlive the saver.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool paceOver = true;
  };

  void run();
  // Whether the writer may write the pending version now; under the lock.
  bool mayWriteLocked() const;

  Write write_;
  Notice notice_;
  base::Clock* clock_;
  std::shared_ptr<Shared> shared_;
  session::Session record_;  // guarded by shared_->mu; the writer saves a copy
  uint64_t submitted_ = 0;   // versions handed over
  uint64_t written_ = 0;     // versions the writer has finished with
  bool atRest_ = false;      // the newest version is a history at rest
  bool slow_ = false;        // the last write was slow enough to pace the next ones
  int flushing_ = 0;         // callers waiting in Flush
  bool stopping_ = false;
  bool failing_ = false;  // the last save failed (and was told)
  std::optional<base::Error> lastError_;
  std::optional<base::Status> closed_;
  std::unique_ptr<base::Timer> paceTimer_;
  std::thread thread_;
};

}  // namespace lumect::app
