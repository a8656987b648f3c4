/*
 * Wraps the provider's stream in one that hides failures worth another attempt. The provider, the
 * retry setting and the gate slot are read once under the session's mutex, and later attempts keep
 * using them even if the session changes. Each attempt passes its items straight to the consumer
 * and holds back only an error, which then either ends the stream or leads to a wait and a new
 * attempt.
 */
#include "agent/turn/retry.h"

#include "agent/session/session.h"
#include "config/secrets.h"
#include "provider/retry.h"

namespace lumect::agent {

// A status not listed, including that of an error without an HTTP answer, counts as worth
// retrying.
bool IsPermanentInferenceError(const base::Error& err) {
  switch (err.HttpStatus()) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 422:
      return true;
    default:
      return false;
  }
}

provider::EventStream Session::retryInference(
    const base::Context& ctx, std::vector<provider::Message> messages,
    std::shared_ptr<const std::vector<provider::ToolDef>> defs, std::function<void()> onRestart) {
  if (!defs) defs = std::make_shared<const std::vector<provider::ToolDef>>();
  base::Context requestCtx = provider::WithPromptCacheKey(ctx, promptCacheKey());
  std::shared_ptr<provider::Provider> prov;
  bool disabled = false;
  std::shared_ptr<GateSlot> slot;
  bool localEndpoint = false;
  {
    std::lock_guard lock(mu_);
    localEndpoint = provider::IsLocalEndpoint(provConfig_.BaseURL);
    prov = prov_;
    disabled = settings_.DisableRetries;
    slot = gateSlot_;
  }
  if (!prov) return provider::EventStream::Failed(base::Error("no provider configured"));
  // With retries off the provider's stream is handed out directly, so errors reach the consumer at
  // once and onRestart is not called.
  if (disabled) return prov->StreamInference(requestCtx, std::move(messages), *defs);

  auto self = shared_from_this();
  return provider::EventStream([self, prov, slot, ctx, requestCtx, localEndpoint,
                                messages = std::move(messages), defs = std::move(defs),
                                onRestart =
                                    std::move(onRestart)](const provider::StreamYield& yield) {
    std::chrono::seconds waited{0};
    for (int retries = 0;;) {
      std::optional<base::Error> failure;
      bool declined = false;
      // The messages are not moved, since a later attempt sends them again. Both early exits
      // return false, and the two variables tell afterwards whether the provider failed or the
      // consumer had enough.
      prov->StreamInference(requestCtx, messages, *defs).Run([&](provider::StreamItem item) {
        if (!item) {
          failure = std::move(item.error());
          return false;
        }
        if (!yield(std::move(item))) {
          declined = true;
          return false;
        }
        return true;
      });
      if (declined || !failure) return;
      // The retry limit also guards the index below: retries is 0 to 9 when the schedule is read.
      if (ctx.IsDone() || retries == kMaxInferenceRetries || IsPermanentInferenceError(*failure)) {
        yield(base::Fail(std::move(*failure)));
        return;
      }
      auto wait = kRetrySchedule[static_cast<size_t>(retries)];
      // With refused connections throughout, the waits 1, 1, 1, 3, 5, 7 and 10 add up to 28
      // seconds; the next wait of 30 would make 58, so the eighth failure is final.
      if (localEndpoint && provider::IsConnectionRefused(*failure) &&
          waited + wait > kLocalRefusedBudget) {
        yield(base::Fail(std::move(*failure)));
        return;
      }
      waited += wait;
      // A service may echo the request's key in its error; the notice and the record are
      // redacted as the final error line is.
      std::vector<std::string> secrets = config::SecretVariableValues();
      if (std::string key = self->ProviderConfig().APIKey; !key.empty()) secrets.push_back(key);
      std::string text = config::RedactSecrets(cleanErrorMessage(*failure), std::move(secrets));
      ++retries;
      base::Json record = base::Json::object();
      record["attempt"] = retries;
      record["error"] = text;
      self->recordOperationalEvent("inference.retry", record);

      // Other sub-agents may run while this one only waits.
      bool lent = false;
      // Only a slot that is held now is given back, and lent remembers it, so that a slot never
      // yielded is not reacquired.
      if (slot && slot->Held()) {
        slot->Yield();
        lent = true;
      }
      base::Clock& clock = self->Clock();
      // Sleeps one second at a time to send a countdown event before each; a wait of 3 reports 3,
      // 2 and 1. An ended context stops the wait, and the consumer gets the original failure.
      for (auto left = wait.count(); left >= 1; --left) {
        self->emit(MakeEvent(EventRetryCountdown, RetryData{.Attempt = retries,
                                                            .MaxRetries = kMaxInferenceRetries,
                                                            .SecondsLeft = left,
                                                            .Error = text}));
        if (!clock.Sleep(ctx, std::chrono::seconds(1))) {
          yield(base::Fail(std::move(*failure)));
          return;
        }
      }
      // The slot has to be held again before the next request.
      if (lent && !slot->Reacquire(ctx)) {
        yield(base::Fail(std::move(*failure)));
        return;
      }
      // Items of the failed attempt have already reached the consumer and the new attempt starts
      // from the beginning, so this call is its chance to drop them.
      if (onRestart) onRestart();
    }
  });
}

}  // namespace lumect::agent
