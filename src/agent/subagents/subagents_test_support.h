// The fixture of the sub-agent tests: a provider that answers each conversation from its own
// script, a latch, and a root session with delegation that reads its own events.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/session/session.h"
#include "agent/session/session_test_support.h"
#include "agent/subagents/subagent_gate.h"
#include "agent/subagents/subagents.h"
#include "tools/delegate.h"

namespace lumect::agent::testing {

using namespace std::chrono_literals;

// A latch a scripted answer can wait on.
class Latch {
 public:
  // The flag stays set, so a Wait that comes after Open returns at once and one Open releases
  // every waiter.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait(const base::Context& ctx) {
    // Registered before mu_ is taken below, because the callback locks mu_ too. Taking the lock
    // there closes the gap between a waiter's check of the condition and its sleep; without it a
    // cancel in that gap would wake nobody.
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Returns on opening and on cancellation alike; a caller that must tell them apart has to look
    // at ctx.
    cv_.wait(lock, [&] { return open_ || ctx.IsDone(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Parent and children share one provider object and call it from their own threads: each
// request is answered from the script of its conversation, named by the first user message
// (the root's prompt, a child's task).
class RoutedProvider : public provider::Provider,
                       public std::enable_shared_from_this<RoutedProvider> {
 public:
  struct Answer {
    std::vector<provider::StreamItem> items;
    std::function<void(const base::Context&)> before;  // runs before the answer streams
  };

  // Answers added for one route queue up and are used once each, in order, one per request. Two
  // conversations with the same first user message draw from the same queue.
  void Add(const std::string& route, std::vector<provider::StreamItem> items,
           std::function<void(const base::Context&)> before = {}) {
    std::lock_guard lock(mu_);
    scripts_[route].push_back(Answer{std::move(items), std::move(before)});
  }
  // The requests a route received: their messages and tool names.
  struct Request {
    std::vector<provider::Message> messages;
    std::vector<std::string> tools;
  };
  // Hands out a copy taken under the lock, so a test can inspect it while sessions go on sending
  // requests.
  std::vector<Request> Received(const std::string& route) const {
    std::lock_guard lock(mu_);
    auto it = received_.find(route);
    return it == received_.end() ? std::vector<Request>{} : it->second;
  }
  // Counts all requests of the route since the provider was made, not new ones. The assertion
  // returns only from this function, so the calling test goes on after a timeout.
  void WaitForRequests(const std::string& route, size_t n) const {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] {
      auto it = received_.find(route);
      return it != received_.end() && it->second.size() >= n;
    })) << route;
  }

  int64_t MaxContextTokens() const override { return 100000; }
  std::string Name() const override { return "routed"; }
  // Uses no scripted answer and is not recorded in received_.
  base::Result<std::string> Summarize(const base::Context&, const std::string&, int64_t) override {
    return std::string("summary");
  }
  provider::EventStream StreamInference(const base::Context& ctx,
                                        std::vector<provider::Message> messages,
                                        std::vector<provider::ToolDef> defs) override {
    // The stream may run after the caller has dropped its reference, so the lambda holds the
    // provider. This requires the provider to be owned by a shared_ptr.
    auto self = shared_from_this();
    return provider::EventStream([self, ctx, messages = std::move(messages),
                                  defs = std::move(defs)](const provider::StreamYield& yield) {
      // Later user messages do not change the route: a conversation of user "find x", assistant,
      // user "more" is still answered from the script "find x".
      std::string route;
      for (const auto& m : messages) {
        if (m.Role == provider::kRoleUser) {
          route = m.Content;
          break;
        }
      }
      std::optional<Answer> answer;
      {
        // Recording the request and taking its answer happen under one lock, so the n-th request
        // of a route gets its n-th answer even when threads compete.
        std::lock_guard lock(self->mu_);
        Request req{.messages = messages};
        for (const auto& d : defs) req.tools.push_back(d.Name);
        self->received_[route].push_back(std::move(req));
        self->cv_.notify_all();
        auto& queue = self->scripts_[route];
        if (!queue.empty()) {
          // Moved out of the queue so that the rest runs without mu_; a blocking hook then holds
          // up only its own conversation.
          answer = std::move(queue.front());
          queue.pop_front();
        }
      }
      if (!answer) {
        yield(base::Fail(base::Error("no answer scripted for " + route)));
        return;
      }
      // The request is already recorded here, so a test can use WaitForRequests to learn that a
      // conversation has got this far, then open the latch its hook waits on.
      if (answer->before) answer->before(ctx);
      for (auto& item : answer->items) {
        // Checked before each item, so a cancel that ends the hook's wait gives an error instead
        // of the answer.
        if (auto err = ctx.Err()) {
          yield(base::Fail(*err));
          return;
        }
        // A false return means the reader wants no more items.
        if (!yield(std::move(item))) return;
      }
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, std::vector<Request>> received_;
};

// Each text item carries the text so far and the new piece: "ab", "c" gives Text("ab", "ab"),
// Text("abc", "c"), then TextEnd("abc").
inline std::vector<provider::StreamItem> Answer(std::vector<std::string> pieces) {
  std::vector<provider::StreamItem> out{Start()};
  std::string text;
  for (const auto& p : pieces) {
    text += p;
    out.push_back(Text(text, p));
  }
  out.push_back(TextEnd(text));
  out.push_back(Usage(10, 2));
  return out;
}

inline std::vector<provider::StreamItem> Calls(std::vector<provider::StreamItem> calls) {
  std::vector<provider::StreamItem> out{Start()};
  for (auto& c : calls) out.push_back(std::move(c));
  out.push_back(Usage(10, 2));
  return out;
}

inline const SubAgentData* Sub(const Event& e) {
  return e.As<SubAgentData>();
}

class DelegationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The limit belongs to a gate outside the session, so a test's change would reach later tests;
    // TearDown puts this value back.
    limit_ = CurrentSubAgentGate()->limit();
    prov_ = std::make_shared<RoutedProvider>();
    dir_ = std::filesystem::canonical(work_.path()).string();
    registry_ =
        tools::NewRegistry({tools::NewDelegateTool(false), std::make_shared<FakeTool>("boom", true),
                            std::make_shared<FakeTool>("echo")});
  }
  void TearDown() override {
    if (root_) root_->Close();
    SetSubAgentConcurrencyLimit(limit_);
  }

  std::shared_ptr<Session> MakeRoot(const std::string& sessionID = "root-session") {
    auto env = std::make_shared<tools::LocalEnvironment>();
    env->Dir = dir_;
    root_ = NewSession(prov_, registry_, env, "root system");
    root_->SetRunStore(std::make_shared<runlog::Store>(runs_.path()));
    root_->SetSessionID(sessionID);
    EnableDelegation(*root_);
    return root_;
  }

  // Reads the root's events until done says so (or a generous limit passes).
  std::vector<Event> ReadUntil(const std::function<bool(const std::vector<Event>&)>& done,
                               const std::function<void(const Event&)>& onEvent = {}) {
    std::vector<Event> out;
    // One deadline covers the whole read, not each event. Events are consumed, so a second
    // ReadUntil goes on where the first stopped.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    while (!done(out)) {
      auto ev = root_->Events().Recv(ctx);
      if (!ev) {
        ADD_FAILURE() << "events stopped: " << ev.error().Text();
        break;
      }
      // Runs before done sees the event, so a test can react to it, for example by opening a
      // latch.
      if (onEvent) onEvent(*ev);
      out.push_back(std::move(*ev));
    }
    cancel();
    return out;
  }
  static std::function<bool(const std::vector<Event>&)> Ends(size_t n) {
    // The order does not matter: with n = 2, the root's events end, turn done, end satisfy it at
    // the third. Events relayed from children are not counted.
    return [n](const std::vector<Event>& evs) {
      size_t ends = 0;
      bool turnDone = false;
      for (const auto& e : evs) {
        if (e.Type == EventSubAgentEnd && !e.IsSubAgent()) ++ends;
        if (e.Type == EventTurnDone && !e.IsSubAgent()) turnDone = true;
      }
      return ends >= n && turnDone;
    };
  }
  // The pointers lead into evs, which must outlive them unchanged. The default source picks events
  // with an empty session ID.
  static std::vector<const Event*> Of(const std::vector<Event>& evs, EventType type,
                                      const std::string& source = "") {
    std::vector<const Event*> out;
    for (const auto& e : evs) {
      if (e.Type == type && e.Source.SessionID == source) out.push_back(&e);
    }
    return out;
  }

  // The text of the tool message that answered the call in the session's history.
  static std::string ToolResultText(const Session& session, const std::string& callID) {
    for (const auto& m : session.Messages()) {
      if (m.Role == provider::kRoleTool && m.ToolCallID == callID) return m.Content;
    }
    return "<no result for " + callID + ">";
  }
  // Waits (polling) until the condition holds; fails the test after a generous limit.
  static void WaitFor(const std::function<bool()>& cond) {
    // A timeout marks the test failed but returns normally, so the caller's next lines still run.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "condition never held";
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  int limit_ = 0;
  TempDir work_, runs_;
  std::string dir_;
  std::shared_ptr<RoutedProvider> prov_;
  std::shared_ptr<tools::Registry> registry_;
  // Declared last and so destroyed first, while the directories and the provider still exist.
  std::shared_ptr<Session> root_;
};

}  // namespace lumect::agent::testing
