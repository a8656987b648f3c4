// The turn engine: streamed inference, the tool phase and the answer phase of every step, and the
// run record that closes every turn.
#include <cxxabi.h>

#include <fmt/format.h>

#include "agent/context/cache_tracker.h"
#include "agent/context/context.h"
#include "agent/own_tools/hooks.h"
#include "agent/own_tools/tool_defs.h"
#include "agent/session/session.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/secrets.h"
#include "provider/provider.h"

namespace lumect::agent {

namespace {

// Injected by answerPhase at most once per RunStats, when the turn would otherwise end with a
// blank answer.
constexpr std::string_view kSummaryRetryPrompt =
    "Provide your final summary now, using the findings already available. If blocked, explain "
    "the blocker. Do not return an empty response.";
// toolPhase recognises a refused call by this text at the start of its result, so the wording has
// to match what the refusal returns.
constexpr std::string_view kDeniedPrefix = "Tool call denied by user.";
constexpr std::string_view kCancelledByUser = "Cancelled by user.";
// keepInterruptedAnswer writes this and dropBareInterruptedMarker compares a message's whole
// content with it, so both depend on the same text.
constexpr std::string_view kInterruptedMarker = "[Interrupted by user]";

base::Json ArgsToJson(const tools::Args& args) {
  base::Json out = base::Json::object();
  for (const auto& [key, value] : args) out[key] = value;
  return out;
}

// Anything but a JSON object, null included, gives an empty argument map instead of an error.
tools::Args ArgsFromJson(const base::Json& json) {
  tools::Args out;
  if (!json.is_object()) return out;
  for (auto it = json.begin(); it != json.end(); ++it) out[it.key()] = it.value();
  return out;
}

// Run records about a call carry its ID and name; the arguments are left out.
base::Json CallPayload(const ToolCall& call) {
  base::Json payload = base::Json::object();
  payload["tool_call_id"] = call.ID;
  payload["name"] = call.Name;
  return payload;
}

base::Json ReasonPayload(std::string_view reason) {
  base::Json payload = base::Json::object();
  payload["reason"] = reason;
  return payload;
}

}  // namespace

// What one step accumulates from its stream.
struct Session::StepState {
  // The whole answer so far, not the latest delta.
  std::string lastText;
  // Set by a message delta, even an empty one, or by a message end with text. answerPhase adds an
  // assistant message to the history only when this is set.
  bool answerArrived = false;
  // Set by a message end, a tool call or an inference end. runSteps fails the turn as an
  // incomplete stream when this, answerArrived and calls are all unset.
  bool endMarker = false;
  // Set when handleStreamItem ended the stream itself and has already recorded the cancellation or
  // failure, so runSteps returns without reporting it again.
  bool stopped = false;
  std::vector<ToolCall> calls;
  std::vector<base::RawJson> reasoning;
  // Messages that tools produced, held back until every call of the step has its result, since
  // they must not stand between a call and its answer.
  std::vector<provider::Message> images;
  // The length of the history when the request was copied: user messages past it arrived while
  // the inference ran.
  size_t historyAtStart = 0;

  // A retried attempt starts over: what a failed attempt delivered must not be collected twice.
  void ResetForRetry() {
    lastText.clear();
    answerArrived = false;
    endMarker = false;
    calls.clear();
    reasoning.clear();
  }
};

// The run gets the reason as given, while the front end gets it redacted. With emitError false the
// failure reaches the run but no error event is sent.
void Session::failTurn(TurnRun& run, const std::string& reason, std::string_view errorClass,
                       bool emitError) {
  run.Fail(reason, errorClass);
  if (emitError) emit(MakeEvent(EventError, run.Redact(reason)));
}

void Session::runEngine(const base::Context& ctx, RunStats* stats) {
  runEngineTurn(ctx, stats, 0);
}

// Opens the run record, runs the steps and finishes the record, whether the steps return or throw
// an ordinary exception. stats may be null. The generation is only passed on to setStateDone.
void Session::runEngineTurn(const base::Context& ctx, RunStats* stats, uint64_t generation) {
  TurnRun::Options opts;
  std::shared_ptr<runlog::Store> store;
  {
    // The session fields are copied under the lock, which is released before the record is opened
    // and any step runs.
    std::lock_guard lock(mu_);
    EnsureInteraction(totals_, Clock().Now());
    opts.SessionID = sessionID_;
    opts.ProviderName = providerNameLocked();
    opts.ModelID = provConfig_.ModelID;
    opts.WorkingDir = env_ ? env_->WorkingDir() : "";
    if (!provConfig_.APIKey.empty()) opts.Secrets.push_back(provConfig_.APIKey);
    store = runStore_;
  }
  for (auto& value : config::SecretVariableValues()) opts.Secrets.push_back(std::move(value));
  // The callback holds the session weakly, so the run does not keep it alive. Once the session is
  // gone, the error text is dropped.
  std::weak_ptr<Session> weak = weak_from_this();
  opts.EmitError = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->emit(MakeEvent(EventError, text));
  };
  opts.Slot = &opSlot_;
  opts.Clock = &Clock();

  auto opened = TurnRun::Open(*store, std::move(opts));
  // There is no run to finish here, so this branch does the closing itself: error event, state
  // done, then turn done. No inference has started.
  if (!opened) {
    emit(MakeEvent(EventError, fmt::format("starting durable run ledger: {}", opened.error())));
    setStateDone(generation);
    emit(MakeEvent(EventTurnDone));
    if (stats) stats->err = base::Wrap(opened.error(), "starting durable run ledger");
    return;
  }
  std::shared_ptr<TurnRun> run = *opened;

  auto finish = [&](bool panicked) {
    auto err = run->Finish(ctx, panicked);
    // A finish without an error leaves stats->err as it was.
    if (stats && err) stats->err = std::move(err);
    // The user stopped the agent: the team members it started stop with it.
    if (ctx.IsDone()) stopTeamMembers();
    // A front end that starts the next turn on seeing turn-done must find the session free.
    setStateDone(generation);
    emit(MakeEvent(EventTurnDone));
  };
  try {
    runSteps(ctx, stats, *run);
  } catch (abi::__forced_unwind&) {
    // glibc unwinds a cancelled thread with this exception, and it must be rethrown. Without this
    // clause the catch-all below would take it for a failure of the turn.
    throw;
  } catch (...) {
    // Close the record and tell the front end first; the guard of the turn task then reports it.
    auto panic = std::current_exception();
    finish(true);
    // The exception was captured before finish ran, so the caller gets the original one.
    std::rethrow_exception(panic);
  }
  finish(false);
}

// Each pass is one inference followed by the tool phase or the answer phase, whose result says
// whether another pass is needed. The loop also ends on cancellation, a failed or incomplete
// stream, or a degraded run. The steps share state through messages_, while a StepState lives for
// one pass.
void Session::runSteps(const base::Context& ctx, RunStats* stats, TurnRun& run) {
  for (;;) {
    if (ctx.IsDone()) {
      run.Record(runlog::kEventCancellationRequested, ReasonPayload("context cancelled"));
      return;
    }
    // The result is ignored because a request follows anyway. Cancellation is checked again
    // afterwards, since it may have come in the meantime.
    steeringBoundary(ctx);
    if (ctx.IsDone()) return;
    auto ext = Extensions();
    // This has to come before Messages() below, or the injected messages would miss this request.
    ext->DrainAndInjectMessages(*this);
    ext->RefreshLiveEnvironment(*this, ctx);

    std::shared_ptr<const std::vector<provider::ToolDef>> defs;
    {
      std::lock_guard lock(mu_);
      // Copying the shared pointer keeps this list alive for the step even if toolPhase or another
      // holder resets the cache.
      defs = cachedProviderDefs_;
    }
    if (!defs || ToolDefsNeedRebuild(*defs)) {
      // The list is built without holding mu_, which is taken again only to store it.
      defs = std::make_shared<const std::vector<provider::ToolDef>>(ext->BuildToolDefs(*this));
      std::lock_guard lock(mu_);
      cachedProviderDefs_ = defs;
    }
    std::vector<provider::Message> request = Messages();
    // Shaping works on the local request vector, not on messages_ directly.
    ext->ShapeRequestHistory(*this, request);

    run.Record("inference.started");
    StepState step;
    {
      std::lock_guard lock(mu_);
      step.historyAtStart = messages_.size();
    }
    retryInference(ctx, std::move(request), std::move(defs), [&step] {
      step.ResetForRetry();
    }).Run([&](provider::StreamItem item) {
      return handleStreamItem(ctx, stats, run, step, std::move(item));
    });

    // This check must come before the cancellation check: handleStreamItem has already kept the
    // interrupted answer, and a second call would add it to the history twice.
    if (step.stopped || run.Degraded()) return;
    if (ctx.IsDone()) {
      keepInterruptedAnswer(step.historyAtStart, step.answerArrived ? step.lastText : "");
      return;
    }
    // Any one of the three is enough to go on. A stream that gave only thoughts and then closed,
    // for example, fails here.
    if (!step.answerArrived && !step.endMarker && step.calls.empty()) {
      failTurn(run, "provider stream exhausted without inference end", kErrorClassIncompleteStream);
      return;
    }
    // Calls take precedence over text. When a step has both, toolPhase stores the text in the same
    // assistant message as the calls.
    bool next =
        step.calls.empty() ? answerPhase(ctx, stats, run, step) : toolPhase(ctx, stats, run, step);
    if (!next) return;
  }
}

// Puts the partial answer right after the history the request was made from, ahead of user
// messages that arrived during inference. With historyAtStart 5 and two such messages, the size is
// 7, the position walks back from 7 to 5, and the answer is inserted at index 5.
void Session::keepInterruptedAnswer(size_t historyAtStart, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    // The history may have become shorter since the request, so the floor is limited to its
    // present size.
    size_t floor = std::min(historyAtStart, messages_.size());
    size_t at = messages_.size();
    while (at > floor && messages_[at - 1].Role == provider::kRoleUser) --at;
    const bool answersPrompt = at > 0 && messages_[at - 1].Role == provider::kRoleUser;
    // With no text, the marker is added only to answer a user prompt. After a tool result, for
    // example, nothing is added.
    if (text.empty() && !answersPrompt) return;
    provider::Message partial;
    partial.Role = std::string(provider::kRoleAssistant);
    partial.Content = text.empty() ? std::string(kInterruptedMarker)
                                   : text + "\n\n" + std::string(kInterruptedMarker);
    messages_.insert(messages_.begin() + static_cast<std::ptrdiff_t>(at), std::move(partial));
    historyChangedLocked();
  }
  // Sent after mu_ is released, as in the two phases.
  deliverMessagesChanged();
}

// Removes the last message only if it is the marker alone, without tool calls, right after a user
// message. A partial answer followed by the marker stays, because the comparison is exact.
void Session::dropBareInterruptedMarker() {
  std::lock_guard lock(mu_);
  const size_t n = messages_.size();
  // The size test comes first because n - 2 would wrap around for a history of fewer than two
  // messages.
  if (n < 2 || messages_[n - 2].Role != provider::kRoleUser) return;
  const provider::Message& last = messages_.back();
  if (last.Role != provider::kRoleAssistant || last.Content != kInterruptedMarker ||
      last.ToolCalls) {
    return;
  }
  messages_.pop_back();
  historyChangedLocked();
}

// Turns one provider item into events, run records and step state. It returns false, with
// step.stopped set, on cancellation or a provider error, and true otherwise, including for event
// types it does not handle.
bool Session::handleStreamItem(const base::Context& ctx, RunStats* stats, TurnRun& run,
                               StepState& step, provider::StreamItem item) {
  if (ctx.IsDone()) {
    run.Record(runlog::kEventCancellationRequested,
               ReasonPayload("context cancelled during inference"));
    keepInterruptedAnswer(step.historyAtStart, step.answerArrived ? step.lastText : "");
    step.stopped = true;
    return false;
  }
  if (!item) {
    failTurn(run, cleanErrorMessage(item.error()), kErrorClassProvider);
    step.stopped = true;
    return false;
  }
  provider::StreamEvent& ev = *item;
  switch (ev.Type) {
    case provider::KindInferenceStart:
      emit(MakeEvent(EventInferenceStart));
      break;
    case provider::KindThoughtStart:
      emit(MakeEvent(EventThoughtStart));
      break;
    case provider::KindThoughtDelta:
      if (ev.Thought && ev.Thought->Delta) {
        // charCount adds up the bytes of thought deltas, answer deltas and tool results.
        if (stats) stats->charCount += static_cast<int64_t>(ev.Thought->Delta->size());
        emit(MakeEvent(EventThoughtDelta,
                       ThoughtData{.Text = ev.Thought->Text, .Delta = *ev.Thought->Delta}));
      }
      break;
    case provider::KindThoughtEnd:
      emit(MakeEvent(EventThoughtEnd));
      break;
    case provider::KindMessageStart:
      emit(MakeEvent(EventMessageStart));
      break;
    case provider::KindMessageDelta:
      if (ev.Message) {
        step.answerArrived = true;
        std::string delta = ev.Message->Delta.value_or("");
        // The text so far is, as a rule, the last one with this delta after it: appending the
        // delta spares a copy of the whole growing answer at every delta.
        const std::string& text = ev.Message->Text;
        const size_t kept = step.lastText.size();
        // With "Hel" kept, delta "lo" and text "Hello", 5 equals 3 + 2 and both parts match, so
        // "lo" is appended. If the provider changed earlier text, the full text replaces it. The
        // size test must come first: it ensures that substr(kept) stays in range.
        if (text.size() == kept + delta.size() && std::string_view(text).substr(kept) == delta &&
            std::string_view(text).substr(0, kept) == step.lastText) {
          step.lastText += delta;
        } else {
          step.lastText = text;
        }
        if (stats) stats->charCount += static_cast<int64_t>(delta.size());
        // The text is moved out here, so the reference to it must not be read afterwards; the
        // partial save uses step.lastText.
        emit(MakeEvent(EventMessageDelta, MessageData{.Text = std::move(ev.Message->Text),
                                                      .Delta = std::move(delta)}));
        run.SavePartialThrottled(step.lastText);
      }
      break;
    case provider::KindMessageEnd: {
      step.endMarker = true;
      std::string text = ev.Message ? ev.Message->Text : "";
      // An empty end message does not erase the text collected from deltas.
      if (!text.empty()) {
        step.answerArrived = true;
        step.lastText = text;
      }
      base::Json payload = base::Json::object();
      // The size must be read before the text is moved into the event on the next line.
      payload["characters"] = text.size();
      emit(MakeEvent(EventMessageEnd, MessageData{.Text = std::move(text)}));
      run.Record("assistant.completed", payload);
      break;
    }
    case provider::KindToolStreamStart:
    case provider::KindToolStreamArgs:
      if (ev.ToolStream && !ev.ToolStream->ID.empty() &&
          provider::IsFileMutation(ev.ToolStream->Name)) {
        emit(MakeEvent(EventToolCallPreview,
                       ToolCallData{.ID = ev.ToolStream->ID,
                                    .Name = ev.ToolStream->Name,
                                    .Args = ev.ToolStream->Args.value_or(base::Json(nullptr))}));
      }
      break;
    case provider::KindToolCall:
      if (ev.Tool) {
        // A complete call is proof of a usable step even if no inference end follows.
        step.endMarker = true;
        ToolCall call{.ID = ev.Tool->ID,
                      .Name = ev.Tool->Name,
                      .Args = ArgsFromJson(ev.Tool->Args),
                      .ArgError = ev.Tool->Error};
        run.Record("tool.requested", CallPayload(call));
        step.calls.push_back(std::move(call));
      }
      break;
    case provider::KindInferenceEnd:
      applyUsage(run, step, ev.Inference ? &*ev.Inference : nullptr);
      break;
    default:
      break;
  }
  return true;
}

// A null report still sets the end marker, writes the record and sends the end event, but changes
// no totals and sends no cost.
void Session::applyUsage(TurnRun& run, StepState& step, const provider::InferenceEvent* report) {
  // Kept so that either phase can store the reasoning with the assistant message it appends.
  if (report) step.reasoning = report->CodexReasoning;
  step.endMarker = true;
  run.Record("inference.completed");
  std::optional<InferenceCost> cost;
  if (report) {
    std::lock_guard lock(mu_);
    static const std::vector<provider::ToolDef> kNoDefs;
    cost = ApplyInferenceCost(totals_, *report, cacheTracker_.get(), systemPrompt_,
                              cachedProviderDefs_ ? *cachedProviderDefs_ : kNoDefs,
                              settings_.CacheMissCfg);
    // Other counts are not passed on to the context's token tracking.
    if (cost->RealTokenCounts) {
      NoteInferenceTokens(context_, report->InputTokens, report->OutputTokens);
    }
  }
  // cost is set only when there is a report, which makes the dereference of report below valid.
  // The events go out after mu_ is released.
  if (cost) {
    emitContextUsage();
    // Without a price neither the cost nor the cache-miss event is sent, yet the usage still
    // counts towards the run.
    if (cost->Priced) {
      emit(MakeEvent(EventCost, CostData{.TurnCostUSD = cost->TurnCostUSD,
                                         .SessionCostUSD = cost->SessionCostUSD,
                                         .TurnUsage = cost->Usage,
                                         .SessionTokens = cost->SessionTokens,
                                         .SessionTurns = cost->SessionTurns}));
      if (cost->CacheMissNotice) emit(MakeEvent(EventCacheMiss, *cost->CacheMissNotice));
    }
    run.AddUsage(*report);
  }
  std::shared_ptr<const provider::InferenceEvent> ref;
  // The event gets its own copy, because report points into a stream item that does not outlive
  // its handling.
  if (report) ref = std::make_shared<const provider::InferenceEvent>(*report);
  emit(MakeEvent(EventInferenceEnd, std::move(ref)));
}

// Appends the assistant message with all calls, then runs them in order, giving each a tool
// message. Every early end first answers the calls still open with cancelled results, so no call
// stays unanswered in the history. True means that another inference should follow.
bool Session::toolPhase(const base::Context& ctx, RunStats* stats, TurnRun& run, StepState& step) {
  bool allThink = true;
  {
    std::lock_guard lock(mu_);
    provider::Message assistant;
    assistant.Role = std::string(provider::kRoleAssistant);
    assistant.Content = step.lastText;
    assistant.CodexReasoning = step.reasoning;
    std::vector<provider::ToolCallResult> calls;
    calls.reserve(step.calls.size());
    for (const auto& call : step.calls) {
      // The stored arguments are written anew from the parsed map, so arguments that were not an
      // object appear as an empty one.
      calls.push_back(
          {.ID = call.ID, .Name = call.Name, .Args = base::Marshal(ArgsToJson(call.Args))});
      if (call.Name != "think") allThink = false;
    }
    assistant.ToolCalls = std::move(calls);
    messages_.push_back(std::move(assistant));
    historyChangedLocked();
  }
  deliverMessagesChanged();

  auto ext = Extensions();
  // The calls from the given index on, as copies. With three calls, rest(1) gives the second and
  // third, and rest(3) gives none.
  auto rest = [&step](size_t from) {
    return std::vector<ToolCall>(step.calls.begin() + static_cast<std::ptrdiff_t>(from),
                                 step.calls.end());
  };
  auto endStep = [&](size_t from) {
    // Results go in before the images, so that the images follow the complete set of answers.
    appendCancelledToolResults(rest(from));
    insertBeforeTrailingUserMessages(std::move(step.images));
    // A moved-from vector has unspecified contents; clearing it makes later emptiness checks
    // reliable.
    step.images.clear();
  };

  for (size_t i = 0; i < step.calls.size(); ++i) {
    const ToolCall& call = step.calls[i];
    if (ctx.IsDone()) {
      run.Record(runlog::kEventCancellationRequested,
                 ReasonPayload("context cancelled before tool"));
      // Call i has not run, so it is among the cancelled ones. After its result has been stored,
      // the index is i + 1 instead.
      endStep(i);
      return false;
    }
    if (stats) ++stats->toolCount;
    run.Record("tool.started", CallPayload(call));
    // Checked after recording the start and before hooks or the tool run, so a record that can no
    // longer be kept stops the call before it has effects.
    if (run.Degraded()) {
      endStep(i);
      return false;
    }
    const bool isThink = call.Name == "think";
    ToolCallData data{.ID = call.ID, .Name = call.Name, .Args = ArgsToJson(call.Args)};
    // This tool is shown as a thought, with its whole text as one delta, and gets no tool start or
    // result event.
    if (isThink) {
      auto thought = tools::StringArg(call.Args, "thought");
      if (thought && !thought->empty()) {
        emit(MakeEvent(EventThoughtStart));
        emit(MakeEvent(EventThoughtDelta, ThoughtData{.Text = *thought, .Delta = *thought}));
        emit(MakeEvent(EventThoughtEnd));
      }
    } else {
      emit(MakeEvent(EventToolCallStart, data));
    }

    auto [hooks, sessionID, registry] = hookSnapshot();
    // Hooks are matched and run with this target, while executeTool gets the call itself.
    HookTarget target = HookToolTarget(call.Name, call.Args);
    PreToolVerdict verdict = RunPreToolHooks(ctx, hooks, target.name, target.args, sessionID);
    // A matching hook has run whatever its verdict, so the registry is invalidated for a blocked
    // call too.
    if (registry && AnyHookMatches(hooks.PreToolUse, target.name)) registry->Invalidate({});
    // The call ends as cancelled: recorded, the step closed, and a result shown for it.
    auto endCancelled = [&] {
      run.Record("tool.cancelled", CallPayload(call));
      endStep(i);
      if (!isThink) {
        // The start event has already gone out for this call, so a result event must close it.
        ToolCallData cancelled = data;
        cancelled.Error = std::string(kCancelledByUser);
        emit(MakeEvent(EventToolResult, std::move(cancelled)));
      }
      return false;
    };
    // The hook was stopped, not refused: the call never ran.
    if (ctx.IsDone()) return endCancelled();

    std::string resultText;
    std::string errorText;
    tools::ResultPtr result;
    // A block does not apply to "think". For other tools the hook's message becomes the result,
    // and neither the tool nor the post-tool hooks run.
    if (verdict.blocked && !isThink) {
      resultText = verdict.message;
    } else {
      auto ran = executeTool(ctx, call);
      if (!ran) {
        // An error that comes with cancellation counts as cancelled, not as a tool failure.
        if (ctx.IsDone()) return endCancelled();
        errorText = ran.error().Text();
        resultText = "Error: " + errorText;
      } else {
        result = *ran;
        if (result) resultText = result->String();
      }
      if (!isThink) {
        // Post-tool hooks run after failed calls too. Their output is added to the result text,
        // while errorText stays the tool's own.
        resultText =
            AppendHookOutput(std::move(resultText),
                             RunPostToolHooks(ctx, hooks, target.name, target.args, sessionID));
        if (registry && AnyHookMatches(hooks.PostToolUse, target.name)) registry->Invalidate({});
      }
    }

    // Truncation comes first, so the count, the history and the result event all use the same
    // text.
    resultText = TruncateOversizedResult(std::move(resultText));
    if (stats) stats->charCount += static_cast<int64_t>(resultText.size());
    std::string_view outcome = "tool.completed";
    if (!errorText.empty()) {
      outcome = "tool.failed";
    } else if (resultText.size() > 24 && resultText.starts_with(kDeniedPrefix)) {
      outcome = "tool.denied";
    }
    run.Record(outcome, CallPayload(call));

    std::vector<provider::Message> images;
    if (result && errorText.empty()) images = ext->MessagesAfterTool(*this, *result);
    {
      std::lock_guard lock(mu_);
      provider::Message toolMsg;
      toolMsg.Role = std::string(provider::kRoleTool);
      toolMsg.Content = resultText;
      toolMsg.ToolCallID = call.ID;
      // User messages added while the call ran (the user's note on its approval, injected
      // context) stay after the step's results: services refuse anything but tool messages
      // between a call and its answer.
      size_t at = messages_.size();
      while (at > 0 && messages_[at - 1].Role == provider::kRoleUser) --at;
      messages_.insert(messages_.begin() + static_cast<std::ptrdiff_t>(at), std::move(toolMsg));
      step.images.insert(step.images.end(), std::make_move_iterator(images.begin()),
                         std::make_move_iterator(images.end()));
      NoteToolResultAppended(context_, resultText.size());
      historyChangedLocked();
    }
    deliverMessagesChanged();

    // The result is saved before the front end sees it. On failure call i already has its message,
    // so only the later calls are cancelled.
    if (auto saved = checkpoint(); !saved) {
      endStep(i + 1);
      failTurn(run, saved.error().Text(), kErrorClassCheckpoint);
      return false;
    }
    if (!isThink) {
      data.Result = resultText;
      data.Error = errorText;
      emit(MakeEvent(EventToolResult, std::move(data)));
    }
    // New input makes the remaining calls stale. The loop is left with break, not return, so that
    // images are still inserted and the after-step check runs before the next inference.
    if (steeringBoundary(ctx) || ext->InboxHasMessages(*this)) {
      appendCancelledToolResults(rest(i + 1));
      break;
    }
  }

  if (!step.images.empty()) {
    insertBeforeTrailingUserMessages(std::move(step.images));
    step.images.clear();
    // The checkpoints in the loop were taken before these messages entered the history, so it is
    // saved again.
    if (auto saved = checkpoint(); !saved) {
      failTurn(run, saved.error().Text(), kErrorClassCheckpoint);
      return false;
    }
  }
  {
    std::lock_guard lock(mu_);
    std::vector<provider::ToolDef> dropped;
    // Dropping the cache makes runSteps build the definitions anew at the next step.
    if (NoteAllThink(lastAllThink_, allThink, dropped)) cachedProviderDefs_.reset();
  }
  return checkAfterStep(ctx, run, *ext);
}

bool Session::checkAfterStep(const base::Context& ctx, TurnRun& run, const TurnExtensions& ext) {
  // A turn cancelled while its last tool, a hook or a question was still running ends as
  // cancelled: the check would only report the cancellation as its own failure.
  if (ctx.IsDone()) {
    run.Record(runlog::kEventCancellationRequested, ReasonPayload("context cancelled"));
    return false;
  }
  if (auto err = ext.CheckAfterStep(*this, ctx)) {
    // Cancellation during the check itself is not reported as a failed check.
    if (ctx.IsDone()) return false;
    failTurn(run, err->Text(), kErrorClassContextRecovery);
    return false;
  }
  return true;
}

// Stores the answer, saves the history and decides whether the turn is over. True asks for another
// inference, either because new messages came in or because a blank answer is retried.
bool Session::answerPhase(const base::Context& ctx, RunStats* stats, TurnRun& run,
                          StepState& step) {
  // A stream that ended properly without any message adds nothing to the history, but the steps
  // below still run.
  if (step.answerArrived) {
    provider::ResponseMetrics metrics;
    {
      std::lock_guard lock(mu_);
      metrics = ResponseMetricsFor(totals_, Clock().Now());
      provider::Message answer;
      answer.Role = std::string(provider::kRoleAssistant);
      answer.Content = step.lastText;
      answer.CodexReasoning = step.reasoning;
      answer.ResponseMetrics = metrics;
      messages_.push_back(std::move(answer));
      historyChangedLocked();
    }
    deliverMessagesChanged();
    emit(MakeEvent(EventResponseMetrics,
                   std::make_shared<const provider::ResponseMetrics>(metrics)));
  }
  if (auto saved = checkpoint(); !saved) {
    failTurn(run, saved.error().Text(), kErrorClassCheckpoint);
    return false;
  }
  auto ext = Extensions();
  if (!checkAfterStep(ctx, run, *ext)) return false;
  // If the boundary reports true, the inbox is left for runSteps to drain at the start of the next
  // step.
  if (steeringBoundary(ctx) || ext->DrainAndInjectMessages(*this)) return true;
  // Without stats nobody waits for a summary, so a blank answer may end the turn.
  if (!stats) return false;
  stats->summary = step.lastText;
  if (!base::TrimSpace(step.lastText).empty()) return false;
  // The count lives in stats and so outlasts the step: the first blank answer finds 0 and is
  // retried, the second finds 1 and fails the turn.
  if (stats->emptyRetries == 0) {
    stats->emptyRetries = 1;
    InjectContext(std::string(kSummaryRetryPrompt));
    return true;
  }
  failTurn(run, "sub-agent ended without a final response after a summary retry",
           kErrorClassEmptyResponse, /*emitError=*/false);
  return false;
}

}  // namespace lumect::agent
