// The page's ordered inbox: events and call answers pushed from any thread, delivered in the order
// they were pushed on the one thread that talks to the page (the GTK main thread or the bridge's
// network thread).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace lumect::webview {

// One message for the page, already in the text form the page's runtime reads.
using PageMessage = std::string;

class EventQueue {
 public:
  // wake is called, outside the queue's lock, by a push that finds the queue idle; it must only
  // schedule a Drain on the delivering thread (g_idle_add, asio::post) and return at once.
  explicit EventQueue(std::function<void()> wake);

  // Never blocks on the page and never calls back into the caller's code: the message is
  // appended and, at most, the delivering thread is woken.
  void Push(PageMessage message);
  // Takes every waiting message, in push order, and hands it to deliver; called on the delivering
  // thread. Messages pushed while deliver runs wait for the next wake.
  void Drain(const std::function<void(std::vector<PageMessage>&)>& deliver);
  // Drops what waits and makes later pushes no-ops (the page is gone).
  void Close();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::vector<PageMessage> pending_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace lumect::webview
