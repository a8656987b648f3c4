// Writes the persisted session while the agent runs. The agent hands over its history and goes
// on at once; one writer thread saves the newest history it was given (an older one not yet
// written is replaced), so the agent never waits for the disk. A failed save is told once
// through the mode's notice path until a save succeeds again, and is kept for Flush.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "provider/message.h"
#include "session/session.h"

namespace lumect::app {

class SessionSaver {
 public:
  using Write = std::function<base::Status(session::Session&)>;
  using Notice = std::function<void(const std::string&)>;

  // write saves the record (the record's own Save when null); notice may be null.
  SessionSaver(session::Session record, Notice notice, Write write = nullptr);
  // Flushes and stops the writer.
  ~SessionSaver();
  SessionSaver(const SessionSaver&) = delete;
  SessionSaver& operator=(const SessionSaver&) = delete;

  // Hands the history over for saving; returns at once. Dropped once the saver is closed.
  void Submit(std::vector<provider::Message> messages);
  // Waits until everything handed over has been written; the first failure since the last
  // Flush, if any.
  base::Status Flush();
  // Flushes, then stops the writer; later calls return the same result.
  base::Status Close();
  // A copy of the record as last handed over.
  session::Session Record() const;

 private:
  void run();

  Write write_;
  Notice notice_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  session::Session record_;  // guarded by mu_; the writer saves a copy
  uint64_t submitted_ = 0;   // versions handed over
  uint64_t written_ = 0;     // versions the writer has finished with
  bool stopping_ = false;
  bool failing_ = false;  // the last save failed (and was told)
  std::optional<base::Error> firstError_;
  std::optional<base::Status> closed_;
  std::thread thread_;
};

}  // namespace lumect::app
