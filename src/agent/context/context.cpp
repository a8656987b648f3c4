/*
 * Keeps the token figure for a session's history and decides at the end of a step whether that
 * history must shrink. Provider counts, appended results and replacements update a ContextAccount;
 * ComputeContextUsage turns it into usage, which DecideContextAction weighs against the
 * thresholds. checkContextSafety reads the inputs once, acts on the decision through the host, and
 * falls back to recovery when a summary fails. The accounting functions take no lock, so the
 * caller must guard the account and history they share.
 */
#include "agent/context/context.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"

namespace lumect::agent {

std::string truncateRuneSafe(std::string_view text, size_t maxBytes) {
  return std::string(base::TruncateUTF8(text, maxBytes));
}

std::string TruncateOversizedResult(std::string text) {
  if (text.size() <= kMaxToolResultBytes) return text;
  const size_t original = text.size();
  // The note is added after the cut, so the returned text is longer than the limit by the length
  // of the note.
  std::string out = truncateRuneSafe(text, kMaxToolResultBytes);
  // The note names the limit, not the cut: the cut may fall a few bytes short of it.
  out += fmt::format("\n\n[... result truncated from {} to {} chars ...]", original,
                     kMaxToolResultBytes);
  return out;
}

void NoteInferenceTokens(ContextAccount& account, int64_t inputTokens, int64_t outputTokens) {
  // Output counts as well because the answer joins the history and will be part of the next
  // request's input.
  account.lastInputTokens = inputTokens + outputTokens;
  account.lastInputTokensEstimated = false;
}

void NoteToolResultAppended(ContextAccount& account, size_t resultBytes) {
  // 3000 bytes add 1000 tokens. Adding to a figure of 0 would make this one result look like the
  // count for the whole history, and ComputeContextUsage would stop estimating the rest.
  if (account.lastInputTokens > 0) account.lastInputTokens += static_cast<int64_t>(resultBytes / 3);
}

void NoteHistoryReplaced(ContextAccount& account, const std::vector<provider::Message>& history) {
  account.lastInputTokens = provider::EstimateTokens(history);
  account.lastInputTokensEstimated = true;
}

ContextUsageInfo ComputeContextUsage(const ContextAccount& account,
                                     const std::vector<provider::Message>& history,
                                     int64_t window) {
  ContextUsageInfo info;
  info.window = window;
  if (account.lastInputTokens > 0) {
    info.used = account.lastInputTokens;
    info.estimated = account.lastInputTokensEstimated;
  } else {
    info.used = provider::EstimateTokens(history);
    info.estimated = true;
  }
  return info;
}

int64_t ContextPercentOf(const ContextUsageInfo& usage) {
  if (usage.window <= 0) return 0;
  // Multiplying first keeps the integer division useful: 28800 of 30000 gives 96, where dividing
  // first would give 0.
  return std::clamp<int64_t>(usage.used * 100 / usage.window, 0, 100);
}

ContextData ContextUsageData(const ContextUsageInfo& usage) {
  ContextData data;
  data.UsedTokens = usage.used;
  data.MaxTokens = usage.window;
  // 33000 tokens in a window of 30000 show as 110 here, while ContextPercentOf stops at 100.
  data.Percent = usage.window <= 0 ? 0 : usage.used * 100 / usage.window;
  data.IsEstimated = usage.estimated;
  return data;
}

ContextThresholds ThresholdsFor(const config::CompactionConfig& cfg, bool saveData,
                                int64_t usedTokens) {
  return {.soft = cfg.EffectiveSoft(saveData, usedTokens),
          .hard = cfg.EffectiveHard(saveData, usedTokens)};
}

TrimOutcome trimToolResults(std::vector<provider::Message>& history, ContextAccount& account,
                            size_t keep) {
  std::vector<size_t> results;
  for (size_t i = 0; i < history.size(); ++i) {
    if (history[i].Role == provider::kRoleTool && !history[i].ToolCallID.empty()) {
      results.push_back(i);
    }
  }
  TrimOutcome out;
  // Besides ending early, this keeps the unsigned subtraction in the loop below from wrapping when
  // there are fewer results than keep.
  if (keep >= results.size()) return out;
  for (size_t k = 0; k < results.size() - keep; ++k) {
    std::string& content = history[results[k]].Content;
    if (content.size() <= kTrimmedToolResultBytes) continue;
    const size_t before = content.size();
    content = truncateRuneSafe(content, kTrimmedToolResultBytes);
    content += kTrimmedForCompactionNote;
    ++out.trimmed;
    out.savedTokens += static_cast<int64_t>((before - content.size()) / 3);
  }
  if (out.trimmed > 0) {
    if (out.savedTokens < account.lastInputTokens) {
      account.lastInputTokens -= out.savedTokens;
    } else {
      NoteHistoryReplaced(account, history);
    }
  }
  return out;
}

ContextDecision DecideContextAction(const ContextSafetyInputs& in) {
  ContextDecision d;
  d.percent = ContextPercentOf(in.usage);
  d.thresholds = ThresholdsFor(in.cfg, in.saveData, in.usage.used);
  // Returning here with the action still None keeps a check made during a compaction from starting
  // a second one. Percentage and thresholds are already filled in.
  if (in.compacting) return d;
  // With soft at 70 and hard at 85, 75% makes a root session report its usage and a child compact;
  // at 90% both compact and childSoft stays false.
  if (d.percent < d.thresholds.hard) {
    if (!in.child) {
      // A root session compacts at its soft threshold only when its front end asks.
      if (d.percent >= d.thresholds.soft) d.action = ContextAction::EmitUsage;
      return d;
    }
    if (d.percent < d.thresholds.soft) return d;
    d.action = ContextAction::Compact;
    d.childSoft = true;
    d.reason = fmt::format("subagent soft-threshold compaction at {}%", d.percent);
    return d;
  }
  d.action = ContextAction::Compact;
  d.reason = fmt::format("context at {}%", d.percent);
  return d;
}

std::optional<base::Error> checkContextSafety(const base::Context& ctx, ContextSafetyHost& host) {
  if (ctx.IsDone()) return ctx.Err();
  const ContextDecision d = DecideContextAction(host.ReadContextInputs());
  switch (d.action) {
    case ContextAction::None:
      return std::nullopt;
    case ContextAction::EmitUsage:
      host.EmitContextUsage();
      return std::nullopt;
    case ContextAction::Compact:
      break;
  }

  auto err = host.CompactWithEvents(ctx, d.reason, /*emitUsage=*/true);
  if (!err) return std::nullopt;
  // A context that ended during the compaction takes precedence, so the caller sees its error and
  // not the failure it led to.
  if (ctx.IsDone()) return ctx.Err();
  // Only a failed summary can be helped by recovery; anything else ends the turn as it is.
  if (!host.IsSummaryFailure(*err)) return err;
  // A cancelled summary can also count as a summary failure, since the cause stays in the chain;
  // it must end the turn, not start a recovery.
  if (base::Is(*err, base::ErrorKind::Cancelled)) return err;

  // The child is still below its hard threshold, so the turn can go on with the history it has.
  if (d.childSoft) {
    base::LogWarn("soft-threshold compaction failed; continuing",
                  {{"pct", d.percent}, {"error", *err}});
    return std::nullopt;
  }

  base::LogWarn("semantic compaction failed; recovering from archive", {{"error", *err}});
  const std::string reason = d.reason + std::string(kRecoveryReasonSuffix);
  host.EmitEvent(MakeEvent(EventCompactionStart, CompactData{.Reason = reason}));
  auto recovered = host.RecoverContext(ctx);
  CompactData end{.Reason = reason};
  // Despite its name, recovered holds the error and is empty on success. Either way an end event
  // follows, so the start event above is matched.
  if (recovered) {
    end.Error = recovered->Text();
  } else {
    end.Summary = std::string(kRecoveredSummary);
  }
  host.EmitEvent(MakeEvent(EventCompactionEnd, std::move(end)));
  // The error is moved away here, which is why its text was read for the end event first.
  if (recovered)
    return base::Wrap(std::move(*recovered), "context recovery failed; progress preserved");
  return std::nullopt;
}

}  // namespace lumect::agent
