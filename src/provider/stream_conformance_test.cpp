/*
 * Tests the stream protocol check from both sides, then the guard in EventStream and the records
 * of ScriptedProvider. A correct scripted provider must pass the whole check, while FaultyProvider
 * replays the same answers with one rule broken and must be reported. SetupFor wires either
 * provider to the check, and FailuresOf captures the reported failures so that a test can search
 * them for the expected text.
 */
#include "provider/stream_conformance.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "provider/scripted_provider.h"

namespace lumect::provider {
namespace {

// Builds a full answer that exercises reasoning, text and a tool call. The reasoning goes in right
// after the first item and the call right before the last, so kind 0 stays first and kind 10 stays
// last.
std::vector<StreamItem> ReasonedAnswer() {
  std::vector<StreamItem> items = ScriptedProvider::TextAnswer({"Hel", "lo"});
  std::vector<StreamItem> thought;
  thought.emplace_back(StreamEvent{.Type = KindThoughtStart, .Thought = ThoughtEvent{}});
  // Text and Delta are equal because this is the first delta; a second one would have to repeat
  // "hm" in its Text.
  thought.emplace_back(StreamEvent{.Type = KindThoughtDelta, .Thought = ThoughtEvent{"hm", "hm"}});
  thought.emplace_back(StreamEvent{.Type = KindThoughtEnd, .Thought = ThoughtEvent{"hm", {}}});
  items.insert(items.begin() + 1, thought.begin(), thought.end());
  StreamEvent call{.Type = KindToolCall};
  call.Tool = ToolCallEvent{"call_1", "read_file", base::Json{{"path", "a.txt"}}, ""};
  items.insert(items.end() - 1, StreamItem(call));
  return items;
}

conformance::Setup SetupFor(const std::shared_ptr<ScriptedProvider>& p) {
  conformance::Setup s;
  s.scriptAnswer = [p] { p->Enqueue(ReasonedAnswer()); };
  s.scriptFailure = [p] {
    auto items = ScriptedProvider::TextAnswer({"partial"});
    items.resize(3);  // kind 0, message start, one delta
    // The failure comes after some text has arrived, so the check sees a stream that breaks
    // midway. The message run stays open, which is accepted for an incomplete answer.
    items.emplace_back(base::Fail(base::Error("scripted: stream broken")));
    p->Enqueue(std::move(items));
  };
  // Hands out the same instance each time, so the queue and the request count carry over from one
  // check to the next. The checks therefore compare counts with a value taken beforehand, not with
  // zero.
  s.newProvider = [p]() -> std::shared_ptr<Provider> { return p; };
  s.requestCount = [p] { return p->Requests(); };
  // A full check sleeps for this period twice, so it costs about 40 ms here instead of 200 ms with
  // the default.
  s.quietPeriod = std::chrono::milliseconds(20);
  return s;
}

TEST(StreamConformance, ScriptedProviderPasses) {
  auto p = std::make_shared<ScriptedProvider>();
  conformance::CheckStream(SetupFor(p));
}

// The ways an adapter can break the protocol that the check must catch.
enum class Fault { Eager, RetryAfterStop, NoStart, NoEnd, OtherThread };

class FaultyProvider : public ScriptedProvider {
 public:
  explicit FaultyProvider(Fault f) : fault_(f) {}

  EventStream StreamInference(const base::Context& ctx, std::vector<Message> messages,
                              std::vector<ToolDef> tools) override {
    if (fault_ == Fault::Eager) {
      // Sends at once: the inner stream counts its request when the eager copy runs.
      auto inner =
          std::make_shared<EventStream>(ScriptedProvider::StreamInference(ctx, messages, tools));
      auto collected = CollectStream(std::move(*inner));
      // Replays the stored result, so by the time the consumer runs this stream the request has
      // already been counted.
      return EventStream([collected](const StreamYield& yield) {
        for (const auto& e : collected.events) {
          if (!yield(e)) return;
        }
        if (collected.error) yield(base::Fail(*collected.error));
      });
    }
    // Held through a shared_ptr because EventStream can't be copied, while std::function needs a
    // callable that can.
    auto inner =
        std::make_shared<EventStream>(ScriptedProvider::StreamInference(ctx, messages, tools));
    // Keeps the provider alive until the stream has run. The object must already be owned by a
    // shared_ptr, as it is when made with make_shared.
    auto self = std::static_pointer_cast<FaultyProvider>(shared_from_this());
    return EventStream([inner, self, ctx, messages, tools](const StreamYield& yield) {
      std::vector<StreamItem> items;
      // Gathers the whole inner stream first, a failure included, so that the faults below can
      // edit the list before anything is handed over.
      inner->Run([&](StreamItem item) {
        items.push_back(std::move(item));
        return true;
      });
      // The consumer then meets the reasoning start, kind 1, as its first pair.
      if (self->fault_ == Fault::NoStart) items.erase(items.begin());
      // Removes the last item when it is an event; a failure at the end is kept.
      if (self->fault_ == Fault::NoEnd && items.back()) items.pop_back();
      if (self->fault_ == Fault::OtherThread) {
        std::thread t([&] {
          for (auto& i : items) {
            if (!yield(std::move(i))) return;
          }
        });
        // Joining before the return keeps the references captured by the thread valid and lets the
        // consumer finish before Run returns. What differs is the thread on which the pairs
        // arrive.
        t.join();
        return;
      }
      for (auto& i : items) {
        if (!yield(std::move(i))) {
          if (self->fault_ == Fault::RetryAfterStop) {
            // Queues an answer and sends a second request after the refusal. With a count of 0
            // before the check, it is now 2, above the limit of before + 1. The qualified call
            // below reaches the base method instead of this override.
            self->Enqueue(TextAnswer({"again"}));
            CollectStream(self->ScriptedProvider::StreamInference(ctx, messages, tools));
          }
          return;
        }
      }
    });
  }

 private:
  Fault fault_;
};

// Runs a check and returns the texts of the failures it reported, without failing this test.
std::vector<std::string> FailuresOf(const std::function<void()>& check) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // Failures are caught on this thread while the reporter is in scope. This suits the
    // OtherThread case too, because Drain merely sets a flag on the other thread and the
    // expectation is evaluated here afterwards.
    check();
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) {
    if (results.GetTestPartResult(i).failed())
      out.push_back(results.GetTestPartResult(i).message());
  }
  return out;
}

bool AnyContains(const std::vector<std::string>& failures, std::string_view text) {
  for (const auto& f : failures) {
    if (f.find(text) != std::string::npos) return true;
  }
  return false;
}

// Pairs each fault with a check that must notice it and a piece of the message it must report.
// Further failures from the same check are tolerated, since one match is enough.
TEST(StreamConformance, CatchesBrokenProviders) {
  struct Case {
    Fault fault;
    std::function<void(const conformance::Setup&)> check;
    const char* expected;
  };
  const Case cases[] = {
      {Fault::Eager, conformance::CheckLazyCompleteAnswer, "before the stream was run"},
      {Fault::RetryAfterStop, conformance::CheckStopAfterStart, "more than one request"},
      {Fault::NoStart, conformance::CheckLazyCompleteAnswer, "the first event is not kind 0"},
      {Fault::NoEnd, conformance::CheckLazyCompleteAnswer, "does not end with kind 10"},
      {Fault::OtherThread, conformance::CheckLazyCompleteAnswer, "on another thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A new provider for each case keeps queued answers and request counts from leaking into the
    // next.
    auto p = std::make_shared<FaultyProvider>(c.fault);
    auto setup = SetupFor(p);
    auto failures = FailuresOf([&] { c.check(setup); });
    EXPECT_TRUE(AnyContains(failures, c.expected))
        << "reported: " << (failures.empty() ? std::string("nothing") : failures[0]);
  }
}

TEST(EventStream, GuardsTheProtocolWhateverTheProducerDoes) {
  // A producer that ignores every answer and yields past a failure.
  int produced = 0;
  auto sloppy = [&produced](const StreamYield& yield) {
    for (int i = 0; i < 3; ++i) {
      ++produced;
      yield(StreamEvent{.Type = KindMessageDelta, .Message = MessageEvent{"x", "x"}});
    }
    yield(base::Fail(base::Error("first")));
    yield(base::Fail(base::Error("second")));
    yield(StreamEvent{.Type = KindInferenceEnd, .Inference = InferenceEvent{}});
  };

  int seen = 0;
  EventStream declined(sloppy);
  // Accepts the first pair and declines the second. The producer goes on yielding, but the guard
  // answers for the consumer, so seen stays at 2.
  declined.Run([&](StreamItem) { return ++seen < 2; });
  EXPECT_EQ(seen, 2) << "pairs reached the consumer after it declined";

  EventStream failing(sloppy);
  // Three deltas and the first failure get through; the second failure and the kind 10 event after
  // it are held back, so the count is 3 and not 4.
  auto got = CollectStream(std::move(failing));
  EXPECT_EQ(got.events.size(), 3u);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(), "first");

  // This stream was cut short by a refusal, yet it still counts as consumed.
  auto again = CollectStream(std::move(declined));
  EXPECT_TRUE(again.events.empty());
  ASSERT_TRUE(again.error.has_value());
  EXPECT_EQ(again.error->Text(), "provider: stream already consumed");
}

TEST(ScriptedProvider, RecordsWhatEachRequestSent) {
  auto p = std::make_shared<ScriptedProvider>();
  p->Enqueue(ScriptedProvider::TextAnswer({"ok"}));
  Message m;
  m.Role = "user";
  m.Content = "hi";
  auto stream = p->StreamInference(base::Context::Background(), {m}, {});
  // Creating the stream sends nothing; the request is counted once CollectStream runs it.
  EXPECT_EQ(p->Requests(), 0u);
  auto got = CollectStream(std::move(stream));
  EXPECT_FALSE(got.error.has_value());
  ASSERT_EQ(p->Received().size(), 1u);
  EXPECT_EQ(p->Received()[0][0].Content, "hi");
  // Nothing is queued for this second request, so it must end in a failure without events.
  auto unscripted = CollectStream(p->StreamInference(base::Context::Background(), {m}, {}));
  ASSERT_TRUE(unscripted.error.has_value());
  EXPECT_TRUE(unscripted.events.empty());
}

}  // namespace
}  // namespace lumect::provider
