// The provider-neutral conversation records: what the agent keeps as history, what the session
// store saves unchanged, and what every adapter translates into its service's format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace lumect::provider {

// Timing of the model response that produced an assistant message.
struct ResponseMetrics {
  uint64_t Tokens = 0;
  int64_t DurationMs = 0;

  bool operator==(const ResponseMetrics&) const = default;
};

// Marks the message that replaced older history after a compaction.
struct Compaction {
  std::string ID;  // the snapshot holding the replaced messages; empty when none was saved
  std::string Summary;
  int64_t ContentLength = 0;  // byte length of the message's Content when the marker was set

  bool operator==(const Compaction&) const = default;
};

inline constexpr std::string_view kPartText = "text";
inline constexpr std::string_view kPartImageURL = "image_url";
inline constexpr std::string_view kPartImageBase64 = "image_base64";

struct ContentPart {
  std::string Type;  // "text", "image_url" or "image_base64"
  std::string Text;
  std::string ImageURL;  // the URL for "image_url", the base64 data for "image_base64"
  std::string MediaType;

  bool operator==(const ContentPart&) const = default;
};

struct ToolCallResult {
  std::string ID;
  std::string Name;
  std::string Args;  // one JSON object in text form

  bool operator==(const ToolCallResult&) const = default;
};

inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

// One conversation message. Parts and ToolCalls tell an absent list (written as null) from an
// empty one (written as []), so stored files read back byte for byte.
struct Message {
  std::optional<provider::ResponseMetrics> ResponseMetrics;
  std::optional<provider::Compaction> Compaction;
  std::vector<base::RawJson> CodexReasoning;  // opaque, sent back unchanged
  std::string Role;
  std::string Content;
  std::optional<std::vector<ContentPart>> Parts;
  std::optional<std::vector<ToolCallResult>> ToolCalls;
  std::string ToolCallID;

  bool operator==(const Message&) const = default;
};

// The tool description a provider receives.
struct ToolDef {
  std::string Name;
  std::string Description;
  base::Json Parameters = base::Json::object();  // a JSON object schema

  bool operator==(const ToolDef&) const = default;
};

// A rough token count for where the service has reported none: per message Content/3 + 4, per
// tool call Name + Args/3 + 10, per text part Text/3, per image part 1000 (byte lengths).
int64_t EstimateTokens(const std::vector<Message>& messages);

void to_json(base::Json& j, const ResponseMetrics& m);
base::Status from_json(const base::Json& j, ResponseMetrics& m);
void to_json(base::Json& j, const Compaction& c);
base::Status from_json(const base::Json& j, Compaction& c);
void to_json(base::Json& j, const ContentPart& p);
base::Status from_json(const base::Json& j, ContentPart& p);
void to_json(base::Json& j, const ToolCallResult& t);
base::Status from_json(const base::Json& j, ToolCallResult& t);
void to_json(base::Json& j, const Message& m);
base::Status from_json(const base::Json& j, Message& m);

}  // namespace lumect::provider
