// A reusable check of the stream protocol for every Provider implementation, for tests only
// (header-only, GoogleTest). It checks the protocol, not a service: the caller scripts its own
// fake service and says how many requests it has seen.
//
// Wiring with the scripted HTTP server of tests/support:
//
//   testsupport::HttpServer server;
//   server.Start();
//   provider::conformance::Setup setup;
//   setup.scriptAnswer = [&] { server.Enqueue("POST", "/v1/chat/completions", Sse({...})); };
//   setup.scriptFailure = [&] { server.Enqueue("POST", "/v1/chat/completions",
//                                              ScriptedResponse::Json(400, "{...}")); };
//   setup.newProvider = [&] { return MakeAdapter(server.Url()); };  // no retries
//   setup.requestCount = [&] { return server.RequestCount(); };
//   provider::conformance::CheckStream(setup);
//
// The answer the caller scripts should hold answer text (and may hold reasoning and tool calls),
// so that the order of starts, deltas and ends is exercised.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

namespace lumect::provider::conformance {

struct Setup {
  // Prepares the service to answer the next request with a complete answer.
  std::function<void()> scriptAnswer;
  // Prepares the service to fail the next request (an error status, a broken stream).
  std::function<void()> scriptFailure;
  // A new provider that talks to the scripted service. It should not retry failures, so that a
  // failure arrives without waiting.
  std::function<std::shared_ptr<Provider>()> newProvider;
  // The number of requests the service has received so far.
  std::function<std::size_t()> requestCount;
  // What is sent; an empty list sends one user message "Say hello.".
  std::vector<Message> messages;
  std::vector<ToolDef> tools;
  // How long the check waits for a request that must not come.
  std::chrono::milliseconds quietPeriod{100};
};

namespace detail {

inline std::vector<Message> MessagesOf(const Setup& s) {
  if (!s.messages.empty()) return s.messages;
  Message m;
  m.Role = "user";
  m.Content = "Say hello.";
  return {m};
}

struct Pair {
  std::optional<StreamEvent> event;
  std::optional<base::Error> error;
};

// Runs the stream, recording every pair and whether each arrived on this thread.
inline std::vector<Pair> Drain(EventStream& stream, const std::function<bool(const Pair&)>& more,
                               bool& offThread) {
  std::vector<Pair> pairs;
  auto self = std::this_thread::get_id();
  offThread = false;
  stream.Run([&](StreamItem item) {
    if (std::this_thread::get_id() != self) offThread = true;
    Pair p;
    if (item) {
      p.event = std::move(*item);
    } else {
      p.error = std::move(item.error());
    }
    pairs.push_back(std::move(p));
    return more(pairs.back());
  });
  return pairs;
}

inline std::string Describe(const std::vector<Pair>& pairs) {
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += " ";
    out += p.error ? "error(" + p.error->Text() + ")" : std::to_string(p.event->Type);
  }
  return out;
}

// Checks the shape of one text run (reasoning or answer): start, deltas, end, with each delta's
// Text holding everything so far.
struct TextRun {
  const char* what;
  int start, delta, end;
  bool open = false;
  std::string text;

  void Step(const StreamEvent& e, const std::optional<std::string>& eventText,
            const std::optional<std::string>& eventDelta, bool hasPayload) {
    if (e.Type != start && e.Type != delta && e.Type != end) return;
    EXPECT_TRUE(hasPayload) << what << " event of kind " << e.Type << " without its payload";
    if (!hasPayload) return;
    if (e.Type == start) {
      EXPECT_FALSE(open) << what << " started twice without an end";
      EXPECT_EQ(eventText.value_or(""), "") << what << " start carries text";
      EXPECT_FALSE(eventDelta.has_value()) << what << " start carries a delta";
      open = true;
      text.clear();
    } else if (e.Type == delta) {
      EXPECT_TRUE(open) << what << " delta before its start";
      EXPECT_TRUE(eventDelta.has_value()) << what << " delta without Delta";
      text += eventDelta.value_or("");
      EXPECT_EQ(eventText.value_or(""), text) << what << " delta Text is not everything so far";
    } else {
      EXPECT_TRUE(open) << what << " end before its start";
      EXPECT_FALSE(eventDelta.has_value()) << what << " end carries a delta";
      EXPECT_EQ(eventText.value_or(""), text) << what << " end Text is not the whole text";
      open = false;
    }
  }
};

inline void CheckEventShapes(const std::vector<Pair>& pairs, bool complete) {
  TextRun thought{"reasoning", KindThoughtStart, KindThoughtDelta, KindThoughtEnd};
  TextRun message{"answer", KindMessageStart, KindMessageDelta, KindMessageEnd};
  std::map<std::string, int> streamStarts, previews;
  bool ended = false;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!pairs[i].event) continue;
    const StreamEvent& e = *pairs[i].event;
    SCOPED_TRACE("pair " + std::to_string(i) + " of: " + Describe(pairs));
    ASSERT_GE(e.Type, KindInferenceStart);
    ASSERT_LE(e.Type, KindInferenceEnd);
    EXPECT_FALSE(ended) << "an event after kind 10";
    if (i == 0) {
      EXPECT_EQ(e.Type, KindInferenceStart) << "the first event is not kind 0";
    } else {
      EXPECT_NE(e.Type, KindInferenceStart) << "kind 0 after the first pair";
    }
    switch (e.Type) {
      case KindInferenceStart:
        ASSERT_TRUE(e.Inference.has_value()) << "kind 0 without Inference";
        EXPECT_TRUE(e.Inference->IsStart) << "kind 0 without IsStart";
        break;
      case KindInferenceEnd:
        ASSERT_TRUE(e.Inference.has_value()) << "kind 10 without Inference";
        EXPECT_FALSE(e.Inference->IsStart) << "kind 10 with IsStart";
        ended = true;
        break;
      case KindThoughtStart:
      case KindThoughtDelta:
      case KindThoughtEnd:
        thought.Step(e, e.Thought ? std::optional(e.Thought->Text) : std::nullopt,
                     e.Thought ? e.Thought->Delta : std::nullopt, e.Thought.has_value());
        break;
      case KindMessageStart:
      case KindMessageDelta:
      case KindMessageEnd:
        message.Step(e, e.Message ? std::optional(e.Message->Text) : std::nullopt,
                     e.Message ? e.Message->Delta : std::nullopt, e.Message.has_value());
        break;
      case KindToolStreamStart:
        ASSERT_TRUE(e.ToolStream.has_value()) << "kind 7 without ToolStream";
        EXPECT_FALSE(e.ToolStream->Args.has_value()) << "kind 7 carries Args";
        EXPECT_EQ(++streamStarts[e.ToolStream->ID], 1) << "kind 7 twice for one call";
        break;
      case KindToolStreamArgs:
        ASSERT_TRUE(e.ToolStream.has_value()) << "kind 8 without ToolStream";
        ASSERT_TRUE(e.ToolStream->Args.has_value()) << "kind 8 without Args";
        EXPECT_TRUE(e.ToolStream->Args->is_object() && e.ToolStream->Args->size() == 1)
            << "kind 8 Args is not one entry";
        EXPECT_TRUE(IsFileMutation(e.ToolStream->Name)) << "kind 8 for a call that edits no file";
        EXPECT_EQ(++previews[e.ToolStream->ID], 1) << "kind 8 twice for one call";
        break;
      case KindToolCall:
        ASSERT_TRUE(e.Tool.has_value()) << "kind 9 without Tool";
        break;
    }
  }
  if (complete) {
    EXPECT_TRUE(ended) << "a complete answer does not end with kind 10: " << Describe(pairs);
    EXPECT_FALSE(thought.open) << "reasoning never ended";
    EXPECT_FALSE(message.open) << "answer text never ended";
  }
}

inline void ExpectOneFailureLast(const std::vector<Pair>& pairs) {
  std::size_t failures = 0;
  for (const auto& p : pairs) failures += p.error ? 1 : 0;
  EXPECT_EQ(failures, 1u) << "pairs: " << Describe(pairs);
  ASSERT_FALSE(pairs.empty());
  EXPECT_TRUE(pairs.back().error.has_value())
      << "the failure is not the last pair: " << Describe(pairs);
  for (const auto& p : pairs) {
    if (p.event) {
      EXPECT_NE(p.event->Type, KindInferenceEnd) << "a failed stream sent kind 10";
    }
  }
}

}  // namespace detail

// Nothing is sent before the first pull; the exchange runs on the consumer's thread; a complete
// answer starts with kind 0, ends with kind 10 and keeps its text runs in order; the sequence runs
// once.
inline void CheckLazyCompleteAnswer(const Setup& s) {
  s.scriptAnswer();
  auto provider = s.newProvider();
  ASSERT_TRUE(provider);
  std::size_t before = s.requestCount();
  EventStream stream =
      provider->StreamInference(base::Context::Background(), detail::MessagesOf(s), s.tools);
  std::this_thread::sleep_for(s.quietPeriod);
  EXPECT_EQ(s.requestCount(), before) << "a request went out before the stream was run";

  bool offThread = false;
  auto pairs = detail::Drain(
      stream, [](const detail::Pair&) { return true; }, offThread);
  EXPECT_FALSE(offThread) << "pairs were handed over on another thread";
  EXPECT_GT(s.requestCount(), before) << "running the stream sent nothing";
  for (const auto& p : pairs) {
    EXPECT_FALSE(p.error.has_value()) << "a complete answer failed: " << p.error->Text();
  }
  ASSERT_GE(pairs.size(), 2u) << detail::Describe(pairs);
  detail::CheckEventShapes(pairs, /*complete=*/true);

  int again = 0;
  bool againFailed = false;
  stream.Run([&](StreamItem item) {
    ++again;
    againFailed = !item.has_value();
    return true;
  });
  EXPECT_EQ(again, 1) << "a second run handed over more than one pair";
  EXPECT_TRUE(againFailed) << "a second run did not fail";
}

// A consumer that declines kind 0 receives nothing more, and nothing more is sent.
inline void CheckStopAfterStart(const Setup& s) {
  s.scriptAnswer();
  auto provider = s.newProvider();
  ASSERT_TRUE(provider);
  std::size_t before = s.requestCount();
  EventStream stream =
      provider->StreamInference(base::Context::Background(), detail::MessagesOf(s), s.tools);
  bool offThread = false;
  auto pairs = detail::Drain(
      stream, [](const detail::Pair&) { return false; }, offThread);
  ASSERT_EQ(pairs.size(), 1u) << "pairs after the consumer stopped: " << detail::Describe(pairs);
  ASSERT_TRUE(pairs[0].event.has_value()) << detail::Describe(pairs);
  EXPECT_EQ(pairs[0].event->Type, KindInferenceStart);
  std::size_t after = s.requestCount();
  EXPECT_LE(after, before + 1) << "more than one request for one stream";
  std::this_thread::sleep_for(s.quietPeriod);
  EXPECT_EQ(s.requestCount(), after) << "a request went out after the consumer stopped";
}

// A refused or broken answer arrives once, as the last pair, without kind 10.
inline void CheckSingleFailure(const Setup& s) {
  s.scriptFailure();
  auto provider = s.newProvider();
  ASSERT_TRUE(provider);
  EventStream stream =
      provider->StreamInference(base::Context::Background(), detail::MessagesOf(s), s.tools);
  bool offThread = false;
  auto pairs = detail::Drain(
      stream, [](const detail::Pair&) { return true; }, offThread);
  EXPECT_FALSE(offThread) << "pairs were handed over on another thread";
  detail::ExpectOneFailureLast(pairs);
  detail::CheckEventShapes(pairs, /*complete=*/false);
  if (!pairs.empty() && pairs.back().error) {
    EXPECT_FALSE(pairs.back().error->Text().empty()) << "the failure has no text";
  }
}

// A context cancelled before the run ends the stream with one failure that keeps the cause.
inline void CheckCancelledContext(const Setup& s) {
  s.scriptAnswer();
  auto provider = s.newProvider();
  ASSERT_TRUE(provider);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EventStream stream = provider->StreamInference(ctx, detail::MessagesOf(s), s.tools);
  cancel();
  bool offThread = false;
  auto pairs = detail::Drain(
      stream, [](const detail::Pair&) { return true; }, offThread);
  detail::ExpectOneFailureLast(pairs);
  if (!pairs.empty() && pairs.back().error) {
    EXPECT_TRUE(base::Is(*pairs.back().error, base::ErrorKind::Cancelled))
        << "the failure does not keep the cancellation: " << pairs.back().error->Text();
  }
}

// All of the above.
inline void CheckStream(const Setup& s) {
  {
    SCOPED_TRACE("lazy start and complete answer");
    CheckLazyCompleteAnswer(s);
  }
  {
    SCOPED_TRACE("stop after kind 0");
    CheckStopAfterStart(s);
  }
  {
    SCOPED_TRACE("single failure");
    CheckSingleFailure(s);
  }
  {
    SCOPED_TRACE("cancelled context");
    CheckCancelledContext(s);
  }
}

}  // namespace lumect::provider::conformance
