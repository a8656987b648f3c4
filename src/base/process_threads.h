// The threads that outlive the code that started them: the shared timer thread, the threads of
// timer functions, the helpers of higher packages (a writer, a watch, a statistics endpoint) and
// threads that destroyed the object which would have joined them. All of them are owned here, so
// that a program can stop and join every one of them before it returns from main, and no thread of
// it is still running while the process ends.
#pragma once

#include <functional>
#include <thread>

namespace lumect::base {

// Starts fn on a thread the process owns. The thread is joined once fn has returned: by a later
// StartOwnedThread or JoinAfterExit, or by StopProcessThreads.
void StartOwnedThread(std::function<void()> fn);

// For a thread that has just destroyed the last owner of its own handle (a task that ran its
// object's destructor): the handle is kept here and joined once the thread has ended. Called on
// that very thread.
void JoinAfterExit(std::thread self);

// Registers how a process-wide helper stops. stop returns once the helper's thread was joined, is
// harmless when the helper does not run, and must not wait for a timer; a helper may start again
// on its next use. Registered once per helper, for the life of the process.
void OnStopProcessThreads(std::function<void()> stop);

// Stops the timer thread, then the registered helpers (the latest registered first), and waits for
// and joins every owned thread. For the end of a program, once its own work has ended and nothing
// else of it runs any more; tests call it too. Timers that fall due meanwhile wait for the timer
// thread's next start, with the next timer anything sets.
void StopProcessThreads();

// Threads the process owns that have not been joined yet, finished or not.
size_t OwnedThreads();

// Calls StopProcessThreads when it goes out of scope: the first local of a program's entry point.
class ProcessThreadsScope {
 public:
  ProcessThreadsScope() = default;
  ~ProcessThreadsScope() { StopProcessThreads(); }
  ProcessThreadsScope(const ProcessThreadsScope&) = delete;
  ProcessThreadsScope& operator=(const ProcessThreadsScope&) = delete;
};

}  // namespace lumect::base
