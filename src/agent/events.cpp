/*
 * Gives agent events printable names and JSON forms, and cuts raw error text down to one short
 * message. Each payload struct has a to_json and from_json pair that must agree on its key names:
 * the writer fills a fresh object key by key, and the reader passes a base::Decoder over the same
 * keys and returns the status of Finish. EventPayloadJSON joins the writers together by converting
 * whichever type an event's variant holds. Nothing is kept between calls, so the functions need no
 * particular order.
 */
#include "agent/events.h"

#include <array>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace lumect::agent {

namespace {

// Indexed by the numeric event type, so the order must follow the enum: type 0 is
// "EventThoughtStart", type 8 "EventApprovalRequest". An extra name does not compile, but a
// missing one leaves an empty entry at the end, which EventTypeName would return as it is.
constexpr std::array<std::string_view, kEventTypeCount> kEventNames = {
    "EventThoughtStart",
    "EventThoughtDelta",
    "EventThoughtEnd",
    "EventMessageStart",
    "EventMessageDelta",
    "EventMessageEnd",
    "EventToolCallStart",
    "EventToolResult",
    "EventApprovalRequest",
    "EventInferenceStart",
    "EventInferenceEnd",
    "EventError",
    "EventTurnDone",
    "EventContextUsage",
    "EventSubAgentStart",
    "EventSubAgentUpdate",
    "EventSubAgentEnd",
    "EventPlanMode",
    "EventExploreMode",
    "EventTasksChanged",
    "EventCost",
    "EventExitSession",
    "EventCompactionStart",
    "EventCompactionEnd",
    "EventWorkingDirChanged",
    "EventModelChanged",
    "EventRetryCountdown",
    "EventUserQuestion",
    "EventCacheMiss",
    "EventToolCallPreview",
    "EventResponseMetrics",
    "EventLiveEnvironmentError",
    "EventSteeringRequest",
};

// Compares plain characters instead of calling std::isspace, which is undefined for negative char
// values such as the bytes of non-ASCII text.
bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The pieces are views into s and stay valid only as long as its text does. Runs of white space
// give no empty pieces: "  a  b " yields "a" and "b".
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsWhite(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsWhite(s[i])) ++i;
    // Trailing white space leaves start equal to i; the test keeps that from adding an empty word.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// A number outside the table still gets a readable name: -1 becomes "EventType(-1)".
std::string EventTypeName(int type) {
  if (type >= 0 && type < kEventTypeCount) return std::string(kEventNames[type]);
  return fmt::format("EventType({})", type);
}

std::string cleanErrorMessage(const base::Error& err) {
  return cleanErrorMessage(err.Text());
}

// Prefers the message of a JSON body, led by the HTTP status if one stands before it: 'POST /v1:
// 429 Too Many Requests {"message":"slow down"}' becomes "429 Too Many Requests: slow down". Text
// without such a body is reduced to its first line and a length limit.
std::string cleanErrorMessage(std::string_view text) {
  // Looks for a brace directly followed by a quote, so a lone brace in prose does not start a
  // parse. Everything from there to the end has to parse as an object, or the plain path below is
  // taken.
  if (auto brace = text.find("{\""); brace != std::string_view::npos) {
    auto parsed = base::Parse(text.substr(brace));
    if (parsed && parsed->is_object()) {
      auto it = parsed->find("message");
      // Only a string "message" at the top level counts; one nested in an inner object is left to
      // the plain path.
      if (it != parsed->end() && it->is_string()) {
        std::string message = it->get<std::string>();
        auto words = Fields(base::TrimSpace(text.substr(0, brace)));
        for (size_t i = 0; i < words.size(); ++i) {
          std::string_view w = words[i];
          // The status is known by its shape: a word of three characters that starts with 1 to 5.
          // The words before it, such as a method and a path, are dropped, and those after it are
          // kept.
          if (w.size() == 3 && w[0] >= '1' && w[0] <= '5') {
            std::string out;
            for (size_t k = i; k < words.size(); ++k) {
              if (k > i) out += ' ';
              out += words[k];
            }
            return out + ": " + message;
          }
        }
        // No status word was found, so the text before the body is dropped altogether.
        return message;
      }
    }
  }
  std::string_view msg = text;
  // A newline at position 0 is not used as a cut, since that would leave an empty message.
  if (auto nl = msg.find('\n'); nl != std::string_view::npos && nl > 0) msg = msg.substr(0, nl);
  // Lengths are in bytes. 197 plus the three dots stays within the limit of 200, and a text of
  // exactly 200 bytes passes unchanged.
  if (msg.size() > 200) {
    // Cut on a character boundary so the text stays valid wherever it is shown or stored.
    return std::string(base::TruncateUTF8(msg, 197)) + "...";
  }
  return std::string(msg);
}

// --- JSON forms -------------------------------------------------------------------------------

namespace {

// Shared by thoughts and messages, which have the same three fields; a change here alters the JSON
// of both.
template <typename Msg>
void TextDataToJson(base::Json& j, const Msg& d) {
  j = base::Json::object();
  base::Put(j, "Text", d.Text);
  base::Put(j, "Delta", d.Delta);
  base::Put(j, "SubAgentID", d.SubAgentID);
}
// Problems are gathered by the decoder and reported once by Finish, so d may be partly filled when
// the status is a failure.
template <typename Msg>
base::Status TextDataFromJson(const base::Json& j, Msg& d) {
  base::Decoder dec(j);
  dec.Get("Text", d.Text).Get("Delta", d.Delta).Get("SubAgentID", d.SubAgentID);
  return dec.Finish();
}

}  // namespace

// The pairs for ThoughtData and MessageData exist so that overload resolution finds them by type;
// the work is in the templates above.
void to_json(base::Json& j, const ThoughtData& d) {
  TextDataToJson(j, d);
}
base::Status from_json(const base::Json& j, ThoughtData& d) {
  return TextDataFromJson(j, d);
}
void to_json(base::Json& j, const MessageData& d) {
  TextDataToJson(j, d);
}
base::Status from_json(const base::Json& j, MessageData& d) {
  return TextDataFromJson(j, d);
}

void to_json(base::Json& j, const ToolCallData& d) {
  j = base::Json::object();
  base::Put(j, "ID", d.ID);
  base::Put(j, "Name", d.Name);
  // The arguments are a free map: sorted keys at every depth.
  j["Args"] = d.Args.is_null() ? base::Json(nullptr) : base::SortKeys(d.Args);
  base::Put(j, "Result", d.Result);
  base::Put(j, "Error", d.Error);
  base::Put(j, "SubAgentID", d.SubAgentID);
}
base::Status from_json(const base::Json& j, ToolCallData& d) {
  base::Decoder dec(j);
  dec.Get("ID", d.ID).Get("Name", d.Name);
  // Args is free-form, so its type is checked by hand: an object or null is taken over, while an
  // array, say, adds an error and decoding goes on with the remaining keys. Without the key d.Args
  // keeps its value.
  if (const base::Json* args = dec.Find("Args")) {
    if (args->is_object() || args->is_null()) {
      d.Args = *args;
    } else {
      dec.AddError(base::Errorf("Args: expected object, got {}", args->type_name()));
    }
  }
  dec.Get("Result", d.Result).Get("Error", d.Error).Get("SubAgentID", d.SubAgentID);
  return dec.Finish();
}

// The reply channel Respond is left out, since it means something only inside this process. A
// request that is read back therefore gets no channel from the JSON.
void to_json(base::Json& j, const ApprovalRequest& r) {
  j = base::Json::object();
  base::Put(j, "ToolCall", r.ToolCall);
  // An empty list is written as null, not as [].
  base::PutNullIfEmpty(j, "Scopes", r.Scopes);
}
base::Status from_json(const base::Json& j, ApprovalRequest& r) {
  base::Decoder dec(j);
  dec.Get("ToolCall", r.ToolCall).Get("Scopes", r.Scopes);
  return dec.Finish();
}

void to_json(base::Json& j, const ContextData& d) {
  j = base::Json::object();
  base::Put(j, "UsedTokens", d.UsedTokens);
  base::Put(j, "MaxTokens", d.MaxTokens);
  base::Put(j, "Percent", d.Percent);
  base::Put(j, "IsEstimated", d.IsEstimated);
}
base::Status from_json(const base::Json& j, ContextData& d) {
  base::Decoder dec(j);
  dec.Get("UsedTokens", d.UsedTokens)
      .Get("MaxTokens", d.MaxTokens)
      .Get("Percent", d.Percent)
      .Get("IsEstimated", d.IsEstimated);
  return dec.Finish();
}

void to_json(base::Json& j, const CostData& d) {
  j = base::Json::object();
  base::Put(j, "TurnCostUSD", d.TurnCostUSD);
  base::Put(j, "SessionCostUSD", d.SessionCostUSD);
  base::Put(j, "TurnUsage", d.TurnUsage);
  base::Put(j, "SessionTokens", d.SessionTokens);
  base::Put(j, "SessionTurns", d.SessionTurns);
}
base::Status from_json(const base::Json& j, CostData& d) {
  base::Decoder dec(j);
  dec.Get("TurnCostUSD", d.TurnCostUSD)
      .Get("SessionCostUSD", d.SessionCostUSD)
      .Get("TurnUsage", d.TurnUsage)
      .Get("SessionTokens", d.SessionTokens)
      .Get("SessionTurns", d.SessionTurns);
  return dec.Finish();
}

void to_json(base::Json& j, const CompactData& d) {
  j = base::Json::object();
  base::Put(j, "Reason", d.Reason);
  base::Put(j, "Summary", d.Summary);
  base::Put(j, "Error", d.Error);
}
base::Status from_json(const base::Json& j, CompactData& d) {
  base::Decoder dec(j);
  dec.Get("Reason", d.Reason).Get("Summary", d.Summary).Get("Error", d.Error);
  return dec.Finish();
}

void to_json(base::Json& j, const ModelChangedData& d) {
  j = base::Json::object();
  base::Put(j, "ProviderName", d.ProviderName);
  base::Put(j, "ModelID", d.ModelID);
  base::Put(j, "MaxContextTokens", d.MaxContextTokens);
}
base::Status from_json(const base::Json& j, ModelChangedData& d) {
  base::Decoder dec(j);
  dec.Get("ProviderName", d.ProviderName)
      .Get("ModelID", d.ModelID)
      .Get("MaxContextTokens", d.MaxContextTokens);
  return dec.Finish();
}

// The keys here are in snake case, unlike the field-style keys of most payloads, and the reader
// below has to use the same spelling.
void to_json(base::Json& j, const RetryData& d) {
  j = base::Json::object();
  base::Put(j, "attempt", d.Attempt);
  base::Put(j, "max_retries", d.MaxRetries);
  base::Put(j, "seconds_left", d.SecondsLeft);
  base::Put(j, "error", d.Error);
}
base::Status from_json(const base::Json& j, RetryData& d) {
  base::Decoder dec(j);
  dec.Get("attempt", d.Attempt)
      .Get("max_retries", d.MaxRetries)
      .Get("seconds_left", d.SecondsLeft)
      .Get("error", d.Error);
  return dec.Finish();
}

void to_json(base::Json& j, const ExitSessionData& d) {
  j = base::Json::object();
  base::Put(j, "Reason", d.Reason);
}
base::Status from_json(const base::Json& j, ExitSessionData& d) {
  base::Decoder dec(j);
  dec.Get("Reason", d.Reason);
  return dec.Finish();
}

// Dismissed has its own key, so an empty answer can be told from a question that was closed
// unanswered.
void to_json(base::Json& j, const UserQuestionResponse& r) {
  j = base::Json::object();
  base::Put(j, "Answer", r.Answer);
  base::Put(j, "Dismissed", r.Dismissed);
}
base::Status from_json(const base::Json& j, UserQuestionResponse& r) {
  base::Decoder dec(j);
  dec.Get("Answer", r.Answer).Get("Dismissed", r.Dismissed);
  return dec.Finish();
}

// Writes the question alone; the reply comes back separately as a UserQuestionResponse.
void to_json(base::Json& j, const UserQuestionRequest& r) {
  j = base::Json::object();
  base::Put(j, "Question", r.Question);
}
base::Status from_json(const base::Json& j, UserQuestionRequest& r) {
  base::Decoder dec(j);
  dec.Get("Question", r.Question);
  return dec.Finish();
}

// A new field needs a line both here and in the reader below. If the reader lacks it, the value is
// written but silently lost on the way back.
void to_json(base::Json& j, const SubAgentData& d) {
  j = base::Json::object();
  base::Put(j, "ID", d.ID);
  base::Put(j, "Task", d.Task);
  base::Put(j, "DelegateType", d.DelegateType);
  base::Put(j, "Profile", d.Profile);
  base::Put(j, "ToolCount", d.ToolCount);
  base::Put(j, "CharCount", d.CharCount);
  base::Put(j, "Summary", d.Summary);
  base::Put(j, "Result", d.Result);
  base::Put(j, "Error", d.Error);
  base::Put(j, "Branch", d.Branch);
  base::Put(j, "CostUSD", d.CostUSD);
  base::Put(j, "Compacting", d.Compacting);
  base::Put(j, "CompactReason", d.CompactReason);
  base::Put(j, "Queued", d.Queued);
  base::Put(j, "QueuedReason", d.QueuedReason);
  base::Put(j, "InjectionText", d.InjectionText);
}
base::Status from_json(const base::Json& j, SubAgentData& d) {
  base::Decoder dec(j);
  dec.Get("ID", d.ID)
      .Get("Task", d.Task)
      .Get("DelegateType", d.DelegateType)
      .Get("Profile", d.Profile)
      .Get("ToolCount", d.ToolCount)
      .Get("CharCount", d.CharCount)
      .Get("Summary", d.Summary)
      .Get("Result", d.Result)
      .Get("Error", d.Error)
      .Get("Branch", d.Branch)
      .Get("CostUSD", d.CostUSD)
      .Get("Compacting", d.Compacting)
      .Get("CompactReason", d.CompactReason)
      .Get("Queued", d.Queued)
      .Get("QueuedReason", d.QueuedReason)
      .Get("InjectionText", d.InjectionText);
  return dec.Finish();
}

// Empty IDs are left out, so a source without a parent has no parent_id key at all.
void to_json(base::Json& j, const StreamSource& s) {
  j = base::Json::object();
  base::PutOmitEmpty(j, "session_id", s.SessionID);
  base::PutOmitEmpty(j, "parent_id", s.ParentID);
}
base::Status from_json(const base::Json& j, StreamSource& s) {
  base::Decoder dec(j);
  dec.Get("session_id", s.SessionID).Get("parent_id", s.ParentID);
  return dec.Finish();
}

// An empty optional means that the event carries no payload, which differs from a payload of JSON
// null. Callers have to test for it before they use the value.
std::optional<base::Json> EventPayloadJSON(const Event& event) {
  return std::visit(
      [](const auto& v) -> std::optional<base::Json> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, base::Error>) {
          // The full error text goes out here; cleanErrorMessage is not applied.
          return base::Json(v.Text());
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const provider::InferenceEvent>> ||
                             std::is_same_v<T, std::shared_ptr<const provider::ResponseMetrics>>) {
          // These two payloads are held by pointer, so null has to be caught before the
          // dereference and is written as JSON null.
          if (!v) return base::Json(nullptr);
          return base::ToJson(*v);
        } else if constexpr (std::is_same_v<T, SteeringRequest>) {
          return base::Json::object();  // its reply slot never crosses
        } else if constexpr (std::is_same_v<T, base::Json>) {
          // Already JSON, so it is copied through without another conversion.
          return v;
        } else {
          // Every remaining alternative of the variant lands here, the plain bool of the mode
          // events included. A type added to the variant must be convertible by base::ToJson or
          // get a branch above, otherwise this does not compile.
          return base::ToJson(v);
        }
      },
      event.Data);
}

}  // namespace lumect::agent
