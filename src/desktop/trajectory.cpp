// The journey map of a conversation, built on demand from the live history and the sub-agent
// traces; nothing of it is stored.
#include "desktop/trajectory.h"

#include <algorithm>
#include <utility>

#include "agent/local_controls.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "desktop/app.h"
#include "desktop/subagents.h"
#include "environment/runtime.h"

namespace lumect::desktop {
namespace {

// These limits count code points, and a text that is cut gets "…" on top, so a label can be 71
// long.
constexpr size_t kLaneNameLimit = 80;
constexpr size_t kStepLabelLimit = 70;
constexpr size_t kStepTextLimit = 360;

}  // namespace

void to_json(base::Json& j, const TrajectoryStep& s) {
  j = base::Json{{"index", s.Index},
                 {"role", s.Role},
                 {"label", s.Label},
                 {"text", s.Text},
                 {"category", s.Category}};
}

void to_json(base::Json& j, const TrajectoryEpisode& e) {
  j = base::Json::object();
  j["label"] = e.Label;
  j["summary"] = e.Summary;
  j["start"] = e.Start;
  j["end"] = e.End;
  j["category"] = e.Category;
  // Set even when there are no children, so a reader finds an array in every episode. Nested
  // episodes go through this same function.
  j["children"] = base::Json::array();
  for (const auto& c : e.Children) j["children"].push_back(c);
}

// Reads the same keys that to_json writes and reports a bad value as a status.
base::Status from_json(const base::Json& j, TrajectoryEpisode& e) {
  if (!j.is_object()) return base::Failf("episode is not an object");
  base::Decoder d(j);
  d.Get("label", e.Label)
      .Get("summary", e.Summary)
      .Get("start", e.Start)
      .Get("end", e.End)
      .Get("category", e.Category)
      .Get("children", e.Children);
  return d.Finish();
}

void to_json(base::Json& j, const TrajectoryLane& l) {
  j = base::Json::object();
  j["id"] = l.ID;
  // The main lane has no parent, so the key is left out there, as it is for a sub-agent whose
  // starting call was not found.
  if (!l.ParentID.empty()) j["parentId"] = l.ParentID;
  j["name"] = l.Name;
  j["status"] = l.Status;
  j["depth"] = l.Depth;
  j["omitted"] = l.Omitted;
  j["steps"] = base::Json::array();
  for (const auto& s : l.Steps) j["steps"].push_back(s);
  j["episodes"] = base::Json::array();
  for (const auto& e : l.Episodes) j["episodes"].push_back(e);
}

void to_json(base::Json& j, const TrajectoryMap& m) {
  j = base::Json::object();
  j["sessionId"] = m.SessionID;
  j["title"] = m.Title;
  j["lanes"] = base::Json::array();
  for (const auto& l : m.Lanes) j["lanes"].push_back(l);
  j["semantic"] = m.Semantic;
  j["warning"] = m.Warning;
  j["omittedAgents"] = m.OmittedAgents;
  j["updatedAt"] = m.UpdatedAt;
  // Without a service no annotator was described, and the key is left out instead of holding empty
  // strings.
  if (!m.Annotator.Service.empty()) {
    j["annotator"] = base::Json{{"service", m.Annotator.Service}, {"model", m.Annotator.Model}};
  }
}

// Turns messages into numbered steps, keeps the latest kLaneSteps of them and gives each its own
// episode. The main conversation and the sub-agents share it.
TrajectoryLane trajectoryLane(std::string_view id, std::string_view name, std::string_view status,
                              int64_t depth, const std::vector<provider::Message>& messages) {
  TrajectoryLane lane{.ID = std::string(id),
                      .Name = cutRunes(base::TrimSpace(name), kLaneNameLimit),
                      .Status = std::string(status),
                      .Depth = depth};
  for (const auto& m : messages) {
    if (m.Role == provider::kRoleSystem) continue;
    std::string text = m.Content;
    if (m.Parts) {
      for (const auto& part : *m.Parts) {
        if (part.Type == provider::kPartText) text += " " + part.Text;
      }
    }
    if (m.ToolCalls) {
      // Tool calls become part of the text, so a message with no content but a call still makes a
      // step, with a label such as "Tool delegate: {...}".
      for (const auto& call : *m.ToolCalls) text += "\nTool " + call.Name + ": " + call.Args;
    }
    const std::string_view trimmed = base::TrimSpace(text);
    // Skipped messages use up no number, so the index counts steps and not messages.
    if (trimmed.empty()) continue;
    // The number is given before the oldest steps are cut and is not changed afterwards. If 3
    // steps are dropped, Omitted is 3 and the first step left has index 4.
    lane.Steps.push_back({.Index = static_cast<int64_t>(lane.Steps.size()) + 1,
                          .Role = m.Role,
                          .Label = cutRunes(trimmed, kStepLabelLimit),
                          .Text = cutRunes(trimmed, kStepTextLimit),
                          .Category = m.Role == provider::kRoleUser ? "instruction" : "other"});
  }
  if (lane.Steps.size() > kLaneSteps) {
    lane.Omitted = static_cast<int64_t>(lane.Steps.size() - kLaneSteps);
    lane.Steps.erase(lane.Steps.begin(), lane.Steps.end() - kLaneSteps);
  }
  // Each step starts as an episode of its own, with equal start and end, so the map can be shown
  // without a model's annotation.
  for (const auto& s : lane.Steps) {
    lane.Episodes.push_back(
        {.Label = s.Label, .Start = s.Index, .End = s.Index, .Category = s.Category});
  }
  return lane;
}

// An empty factory brings back the default one, which GetTrajectoryMap creates when none is set.
void App::SetTrajectoryProvider(TrajectoryProviderFactory factory) {
  std::lock_guard lock(mu_);
  trajectoryProvider_ = std::move(factory);
}

// Copies what it needs from the app, builds the lanes from the live history and the traces, and
// then either describes the annotator or has it annotate the map.
base::Result<TrajectoryMap> App::GetTrajectoryMap(bool semantic) {
  std::shared_ptr<agent::LocalControls> agentSession;
  std::optional<std::string> sessionID;
  base::Context ctx = base::Context::Background();
  std::map<std::string, provider::Config> saved;
  bool turnRunning = false;
  TrajectoryProviderFactory factory;
  TrajectoryServices services = DefaultTrajectoryServices();
  bool allowOther = false;
  {
    // Everything that mu_ guards is copied in this block, so reading traces and waiting for the
    // model happen without holding it.
    std::lock_guard lock(mu_);
    if (remoteConn_) return base::Failf("trajectory maps currently require a local connection");
    agentSession = agentSession_;
    if (sess_) sessionID = sess_->ID;
    ctx = ctx_;
    saved = liveConfigLocked().SavedProviders;
    turnRunning = static_cast<bool>(cancelAgent_);
    factory = trajectoryProvider_;
    // A base address set on the app replaces the default one; an empty one leaves the default in
    // place.
    if (!openRouterBase_.empty()) services.OpenRouterBase = openRouterBase_;
    if (!openAIHost_.empty()) services.OpenAIHost = openAIHost_;
    loadSettingsLocked();
    allowOther = settings_.JourneyOtherService;
  }
  if (!sessionID || !agentSession) return base::Failf("no active conversation");

  TrajectoryMap map{.SessionID = *sessionID, .Title = std::string(kDefaultJourneyTitle)};
  const std::vector<provider::Message> history = agentSession->Messages();
  TrajectoryLane main = trajectoryLane("main", "Main conversation", "idle", 0, history);
  if (turnRunning) main.Status = "running";
  if (!main.Steps.empty()) map.Title = main.Steps.front().Label;
  // Has to be read before the next line moves the lane away. A semantic request for a conversation
  // without steps skips the annotation and returns the plain map.
  const bool mainHasSteps = !main.Steps.empty();
  map.Lanes.push_back(std::move(main));

  auto traces = loadGUITraces(*sessionID);
  if (!traces) return base::Fail(std::move(traces.error()));
  // Which lane holds each tool call, built before the cut so that a parent whose own lane is
  // left out is still named.
  std::map<std::string, std::string> callLane;
  // A sub-agent's id is the id of the call that started it, so this map leads from a sub-agent to
  // its parent's lane. If call_a's messages hold the call call_b, callLane["call_b"] is "call_a".
  for (const auto& m : history) {
    if (!m.ToolCalls) continue;
    for (const auto& call : *m.ToolCalls) callLane[call.ID] = "main";
  }
  std::vector<std::shared_ptr<const session::SubAgentTrace>> collected;
  for (const auto& t : *traces) {
    // Traces of another conversation add neither a lane nor their calls to the map.
    if (t->ParentID != *sessionID) continue;
    for (const auto& m : t->Messages) {
      if (!m.ToolCalls) continue;
      for (const auto& call : *m.ToolCalls) callLane[call.ID] = t->ID;
    }
    collected.push_back(t);
  }
  if (collected.size() > kSubagentLanes) {
    map.OmittedAgents = static_cast<int64_t>(collected.size() - kSubagentLanes);
    // loadGUITraces sorts by start time, so cutting from the front keeps the sub-agents that
    // started last. With 2 too many, the 2 oldest go and OmittedAgents is 2.
    collected.erase(collected.begin(), collected.end() - kSubagentLanes);
  }
  for (const auto& t : collected) {
    // The lane is named after the task, not after the display name that the sub-agent list shows.
    TrajectoryLane lane = trajectoryLane(t->ID, t->Task, t->Status, t->Depth, t->Messages);
    if (auto it = callLane.find(t->ID); it != callLane.end()) lane.ParentID = it->second;
    map.Lanes.push_back(std::move(lane));
  }

  const provider::Config current = agentSession->ProviderConfig();
  // Held through the model call, so annotations run one at a time. mu_ has been released by now
  // and the rest of the app is not held up.
  std::lock_guard annotation(trajectoryMu_);
  if (!semantic) {
    map.Annotator = describeTrajectoryAnnotator(current, saved, services, allowOther);
  } else if (mainHasSteps) {
    auto [mapCtx, cancel] = base::WithTimeout(ctx, kTrajectoryTimeout);
    if (!factory) factory = newTrajectoryProvider(services, allowOther);
    auto prov = factory(mapCtx, current, saved);
    // A provider that can't be created is no error for the caller: the local map is returned with
    // the reason as its warning.
    if (!prov) {
      cancel();
      map.Warning = prov.error().Text();
      map.UpdatedAt = base::FormatRFC3339(base::Time::Now());
      return map;
    }
    // What the model is given: the map as it stands before the annotation.
    base::Json source;
    // Serialized before annotateTrajectory receives the map to work on, so the model's input has
    // Semantic false and UpdatedAt still empty.
    to_json(source, map);
    if (auto st = annotateTrajectory(mapCtx, **prov, map, source.dump()); !st) {
      base::LogWarn("trajectory annotation failed",
                    {{"session", map.SessionID}, {"error", st.error().Text()}});
      // A failed annotation also returns a map and not an error, with Semantic left false so that
      // the reader can tell the two apart.
      map.Warning =
          "Map generation failed: " + st.error().Text() + ". Showing the local activity map.";
    } else {
      map.Semantic = true;
    }
    // The early return above calls cancel itself, as it never gets here.
    cancel();
  }
  map.UpdatedAt = base::FormatRFC3339(base::Time::Now());
  return map;
}

}  // namespace lumect::desktop
