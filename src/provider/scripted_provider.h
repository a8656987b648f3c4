// An in-memory Provider for tests: each request hands over the next scripted list of pairs.
// Header-only; it keeps to the stream protocol (lazy, on the consumer's thread, stops when
// declined, one failure at most, a cancelled context fails the stream).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "provider/provider.h"

namespace lumect::provider {

class ScriptedProvider : public Provider, public std::enable_shared_from_this<ScriptedProvider> {
 public:
  explicit ScriptedProvider(std::string name = "scripted", int64_t window = 128000)
      : name_(std::move(name)), window_(window) {}

  // The pairs of the next request. Requests beyond the script fail.
  void Enqueue(std::vector<StreamItem> pairs) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(pairs));
  }
  // A complete answer: kind 0, the text as start, one delta per piece, end, and kind 10.
  static std::vector<StreamItem> TextAnswer(const std::vector<std::string>& pieces,
                                            std::string model = "scripted-model") {
    std::vector<StreamItem> out;
    StreamEvent start{.Type = KindInferenceStart};
    start.Inference = InferenceEvent{.ModelID = model, .IsStart = true};
    out.emplace_back(start);
    out.emplace_back(StreamEvent{.Type = KindMessageStart, .Message = MessageEvent{}});
    std::string text;
    for (const auto& p : pieces) {
      text += p;
      out.emplace_back(StreamEvent{.Type = KindMessageDelta, .Message = MessageEvent{text, p}});
    }
    out.emplace_back(StreamEvent{.Type = KindMessageEnd, .Message = MessageEvent{text, {}}});
    StreamEvent end{.Type = KindInferenceEnd};
    end.Inference = InferenceEvent{.InputTokens = 10, .OutputTokens = 5, .ModelID = model};
    out.emplace_back(end);
    return out;
  }

  // Requests that began (streams that were run).
  std::size_t Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The messages of each request, in order.
  std::vector<std::vector<Message>> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  int64_t MaxContextTokens() const override { return window_; }
  std::string Name() const override { return name_; }

  EventStream StreamInference(const base::Context& ctx, std::vector<Message> messages,
                              std::vector<ToolDef>) override {
    auto self = shared_from_this();
    return EventStream([self, ctx, messages = std::move(messages)](const StreamYield& yield) {
      if (auto err = ctx.Err()) {
        yield(base::Fail(base::Wrap(*err, "scripted")));
        return;
      }
      std::vector<StreamItem> pairs;
      bool scripted = false;
      {
        std::lock_guard lock(self->mu_);
        ++self->requests_;
        self->received_.push_back(messages);
        if (!self->script_.empty()) {
          pairs = std::move(self->script_.front());
          self->script_.pop_front();
          scripted = true;
        }
      }
      if (!scripted) {
        yield(base::Fail(base::Error("scripted: no answer scripted")));
        return;
      }
      for (auto& p : pairs) {
        if (auto err = ctx.Err()) {
          yield(base::Fail(base::Wrap(*err, "scripted")));
          return;
        }
        bool failure = !p.has_value();
        if (!yield(std::move(p)) || failure) return;
      }
    });
  }

  base::Result<std::string> Summarize(const base::Context& ctx, const std::string& text,
                                      int64_t) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return "summary of " + std::to_string(text.size()) + " bytes";
  }

 private:
  std::string name_;
  int64_t window_;
  mutable std::mutex mu_;
  std::deque<std::vector<StreamItem>> script_;
  std::size_t requests_ = 0;
  std::vector<std::vector<Message>> received_;
};

}  // namespace lumect::provider
