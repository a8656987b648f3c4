// The journey map of a conversation: one lane for its own agent and one for each recent
// sub-agent, each a window of its latest message steps, and the episodes over those steps (one
// per step, or the objectives a model worked out).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/config.h"
#include "provider/message.h"

namespace lumect::provider {
class Provider;
}

namespace lumect::desktop {

struct TrajectoryStep {
  int64_t Index = 0;
  std::string Role;
  std::string Label;
  std::string Text;
  std::string Category;

  bool operator==(const TrajectoryStep&) const = default;
};

struct TrajectoryEpisode {
  std::string Label;
  std::string Summary;
  int64_t Start = 0;
  int64_t End = 0;
  std::string Category;
  std::vector<TrajectoryEpisode> Children;

  bool operator==(const TrajectoryEpisode&) const = default;
};

struct TrajectoryLane {
  std::string ID;
  std::string ParentID;  // left out when empty
  std::string Name;
  std::string Status;
  int64_t Depth = 0;
  int64_t Omitted = 0;
  std::vector<TrajectoryStep> Steps;
  std::vector<TrajectoryEpisode> Episodes;

  bool operator==(const TrajectoryLane&) const = default;
};

// Who reads the excerpts when the map is annotated: the service's host and the model (or how it
// is picked); empty when no annotation can be made.
struct TrajectoryAnnotator {
  std::string Service;
  std::string Model;

  bool operator==(const TrajectoryAnnotator&) const = default;
};

struct TrajectoryMap {
  std::string SessionID;
  std::string Title;
  std::vector<TrajectoryLane> Lanes;
  bool Semantic = false;
  std::string Warning;
  int64_t OmittedAgents = 0;
  std::string UpdatedAt;
  TrajectoryAnnotator Annotator;  // left out when empty

  bool operator==(const TrajectoryMap&) const = default;
};

void to_json(base::Json& j, const TrajectoryStep& s);
void to_json(base::Json& j, const TrajectoryEpisode& e);
base::Status from_json(const base::Json& j, TrajectoryEpisode& e);
void to_json(base::Json& j, const TrajectoryLane& l);
void to_json(base::Json& j, const TrajectoryMap& m);

inline constexpr std::string_view kDefaultJourneyTitle = "Conversation journey";
inline constexpr size_t kLaneSteps = 32;
inline constexpr size_t kSubagentLanes = 7;
inline constexpr std::chrono::seconds kTrajectoryTimeout{90};
inline constexpr std::chrono::seconds kAnnotationAttemptTimeout{45};
inline constexpr int64_t kAnnotationMaxTokens = 8192;
inline constexpr int kAnnotationEpisodeBudget = 128;

// One lane of the map, without its parent.
TrajectoryLane trajectoryLane(std::string_view id, std::string_view name, std::string_view status,
                              int64_t depth, const std::vector<provider::Message>& messages);

// --- annotation by a model ----------------------------------------------------------------
bool validTrajectoryTitle(std::string_view text);
base::Status validateTrajectoryEpisodes(const std::vector<TrajectoryEpisode>& episodes, int64_t low,
                                        int64_t high, int depth, int& budget, bool topLevel);
// Changes the map only when the whole answer is valid.
base::Status applyTrajectoryAnnotation(TrajectoryMap& map, std::string_view answer);
// The instruction text that precedes the source data.
std::string_view trajectoryInstructions();
// At most two requests; on success the map's episodes and title are the model's.
base::Status annotateTrajectory(const base::Context& ctx, provider::Provider& prov,
                                TrajectoryMap& map, const std::string& source);

// --- the choice of the annotating model ---------------------------------------------------
// Where the services that may annotate live; tests point them at this machine.
struct TrajectoryServices {
  std::string OpenRouterBase;  // the OpenRouter API base URL
  std::string OpenAIHost;
  std::string KelpmoorDomain;
};
TrajectoryServices DefaultTrajectoryServices();

inline constexpr std::string_view kMapModels[] = {"qwen/qwen3.8-27b", "openai/gpt-5.6-luna",
                                                  "deepseek/deepseek-v4-flash"};

struct TrajectoryChoice {
  provider::Config Settings;
  bool FreeRoute = false;
};
// The settings that annotate a conversation on the current settings. Without allowOther a
// conversation is never annotated by a service other than its own: where the rules would move
// to OpenRouter's free models, its own settings annotate instead.
base::Result<TrajectoryChoice> trajectoryProviderConfig(
    const provider::Config& current, const std::map<std::string, provider::Config>& saved,
    std::string_view envKey, const TrajectoryServices& services, bool allowOther);
std::string trajectoryFreeModel(std::vector<std::string> ids, std::string_view preferred);

// Builds the annotating provider for one map.
using TrajectoryProviderFactory = std::function<base::Result<std::shared_ptr<provider::Provider>>(
    const base::Context& ctx, const provider::Config& current,
    const std::map<std::string, provider::Config>& saved)>;
// The default factory for these services and that choice of the user.
TrajectoryProviderFactory newTrajectoryProvider(TrajectoryServices services, bool allowOther);
// What the panel names before anything is sent.
TrajectoryAnnotator describeTrajectoryAnnotator(
    const provider::Config& current, const std::map<std::string, provider::Config>& saved,
    const TrajectoryServices& services, bool allowOther);

}  // namespace lumect::desktop
