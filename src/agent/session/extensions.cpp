/*
 * Walks a session's hook chains in the order of registration, so a later hook works on what
 * earlier ones left. Where the session has behaviour of its own, that runs before the chain. Seams
 * that refresh, shape or collect call every hook, while the step check, the inbox query and the
 * tool dispatch stop at the first answer.
 */
#include "agent/session/extensions.h"

#include "agent/context/history_shaping.h"
#include "agent/session/session.h"

namespace lumect::agent {

void TurnExtensions::RefreshLiveEnvironment(Session& session, const base::Context& ctx) const {
  for (const auto& hook : liveReload_) hook->RefreshLiveEnvironment(session, ctx);
}

void TurnExtensions::RefreshLiveEnvironmentAtTurnStart(Session& session,
                                                       const base::Context& ctx) const {
  for (const auto& hook : liveReload_) hook->RefreshLiveEnvironmentAtTurnStart(session, ctx);
}

void TurnExtensions::InvalidateAfterTool(Session& session, std::string_view name,
                                         const tools::Args& args) const {
  for (const auto& hook : liveReload_) hook->InvalidateAfterTool(session, name, args);
}

void TurnExtensions::ShapeRequestHistory(Session& session,
                                         std::vector<provider::Message>& messages) const {
  auto st = session.Settings();
  // The qualified name reaches the free function; unqualified, it would find this member instead.
  agent::ShapeRequestHistory(messages, st.NoIncludeThinking, st.ThinkingStaleness,
                             st.ThinkingRetentionTurns);
  for (const auto& hook : shaping_) hook->ShapeRequestHistory(session, messages);
}

std::vector<provider::Message> TurnExtensions::MessagesAfterTool(
    Session& session, const tools::Result& result) const {
  std::vector<provider::Message> out;
  if (auto image = toolImageMessage(&result)) out.push_back(std::move(*image));
  for (const auto& hook : toolResult_) {
    auto more = hook->MessagesAfterTool(session, result);
    // The hook's list is a local about to go, so its messages are moved out.
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

std::optional<base::Error> TurnExtensions::CheckAfterStep(Session& session,
                                                          const base::Context& ctx) const {
  // An error here ends the check before any hook is asked.
  if (auto err = session.checkContextSafety(ctx)) return err;
  for (const auto& hook : stepCheck_) {
    if (auto err = hook->CheckAfterStep(session, ctx)) return err;
  }
  return std::nullopt;
}

bool TurnExtensions::DrainAndInjectMessages(Session& session) const {
  bool injected = false;
  // The hook call stands left of the ||, so it runs even when an earlier hook has injected. The
  // other way round, the first true would leave later inboxes undrained.
  for (const auto& hook : mailbox_) injected = hook->DrainAndInjectMessages(session) || injected;
  return injected;
}

bool TurnExtensions::InboxHasMessages(Session& session) const {
  for (const auto& hook : mailbox_) {
    if (hook->InboxHasMessages(session)) return true;
  }
  return false;
}

std::vector<provider::ToolDef> TurnExtensions::BuildToolDefs(Session& session) const {
  std::vector<provider::ToolDef> defs = session.buildToolDefs();
  for (const auto& hook : toolList_) hook->ExtendToolDefs(session, defs);
  return defs;
}

std::optional<base::Result<tools::ResultPtr>> TurnExtensions::DispatchAgentTool(
    Session& session, const base::Context& ctx, const ToolCall& call) const {
  for (const auto& hook : agentTools_) {
    // An error result also counts as an answer: only nullopt passes the call on to the next hook.
    if (auto done = hook->DispatchAgentTool(session, ctx, call)) return done;
  }
  return std::nullopt;
}

}  // namespace lumect::agent
