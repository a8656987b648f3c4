/*
 * Converts inference usage to and from JSON, and runs a lazy event stream once between its
 * producer and a consumer. Run places a guard between the two, so the producer's items reach the
 * consumer until the first refusal or failure. CollectStream builds on Run and turns a stream into
 * a list of events plus an optional failure.
 */
#include "provider/stream.h"

namespace lumect::provider {

void to_json(base::Json& j, const InferenceEvent& e) {
  j = base::Json::object();
  base::PutOmitEmpty(j, "CodexReasoning", e.CodexReasoning);
  base::Put(j, "Latency", static_cast<int64_t>(e.Latency.count()));
  base::Put(j, "InputTokens", e.InputTokens);
  base::Put(j, "OutputTokens", e.OutputTokens);
  base::Put(j, "CacheReadTokens", e.CacheReadTokens);
  base::Put(j, "CacheWriteTokens", e.CacheWriteTokens);
  base::Put(j, "ReasoningTokens", e.ReasoningTokens);
  base::Put(j, "ServerCostUSD", e.ServerCostUSD);
  base::Put(j, "ModelID", e.ModelID);
  base::Put(j, "ProviderBaseURL", e.ProviderBaseURL);
  base::Put(j, "IsStart", e.IsStart);
  base::PutOmitEmpty(j, "OutputCut", e.OutputCut);
}

base::Status from_json(const base::Json& j, InferenceEvent& e) {
  base::Decoder d(j);
  // Latency travels as a whole number of nanoseconds, so 1.5 s is 1500000000. Starting from the
  // current value keeps it when the decoder leaves the variable untouched.
  int64_t latency = e.Latency.count();
  d.Get("CodexReasoning", e.CodexReasoning).Get("Latency", latency);
  d.Get("InputTokens", e.InputTokens).Get("OutputTokens", e.OutputTokens);
  d.Get("CacheReadTokens", e.CacheReadTokens).Get("CacheWriteTokens", e.CacheWriteTokens);
  d.Get("ReasoningTokens", e.ReasoningTokens).Get("ServerCostUSD", e.ServerCostUSD);
  d.Get("ModelID", e.ModelID).Get("ProviderBaseURL", e.ProviderBaseURL);
  d.Get("IsStart", e.IsStart).Get("OutputCut", e.OutputCut);
  e.Latency = std::chrono::nanoseconds(latency);
  return d.Finish();
}

void EventStream::Run(const StreamYield& consumer) {
  if (!producer_) {
    consumer(base::Fail(base::Error("provider: stream already consumed")));
    return;
  }
  // Taken out and cleared before the call, so a second Run fails even while this one is still
  // going. The explicit null is needed because a moved-from std::function has an unspecified
  // value.
  Producer producer = std::move(producer_);
  producer_ = nullptr;
  bool ended = false;
  StreamYield guarded = [&](StreamItem item) {
    if (ended) return false;
    // Must be read before the item is moved into the consumer.
    bool failure = !item.has_value();
    bool more = consumer(std::move(item));
    if (failure || !more) ended = true;
    return !ended;
  };
  producer(guarded);
}

EventStream EventStream::Failed(base::Error err) {
  return EventStream([err = std::move(err)](const StreamYield& yield) { yield(base::Fail(err)); });
}

CollectedStream CollectStream(EventStream stream) {
  CollectedStream out;
  stream.Run([&](StreamItem item) {
    if (!item) {
      out.error = std::move(item.error());
      return false;
    }
    out.events.push_back(std::move(*item));
    return true;
  });
  return out;
}

}  // namespace lumect::provider
