// The inference side of the Codex adapter: the Responses request body, the server-sent event
// stream turned into stream events, and summaries.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/quote.h"
#include "provider/codex/codex.h"
#include "provider/tool_preview.h"

namespace lumect::provider::codex {
namespace {

// Reported inside the tool call event and not as a stream failure, so one malformed call does not
// end the response.
constexpr std::string_view kInvalidToolArgs = "Model returned invalid JSON tool arguments";

// Token counts from the completion event. Each starts at zero, so a count the server leaves out is
// reported as 0.
struct Usage {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
  uint32_t cached_tokens = 0;
  uint32_t cache_write_tokens = 0;
  uint32_t reasoning_tokens = 0;
};

// The part of the response object that completed() reads. An empty status means none was sent,
// which counts as success.
struct WireResponse {
  std::string status;
  Usage usage;
};

// One shape for all event types. An event fills only the fields it carries, and Handle() picks the
// method that knows which of them matter for its type.
struct WireEvent {
  std::string type;
  std::string item_id;
  std::string delta;
  base::Json item;  // kept undecoded; null when absent
  WireResponse response;
};

// Cached and reasoning counts sit in nested detail objects, which may be absent. Errors in them
// are added to the outer decoder under the object's name, so the final message tells where in the
// event the bad value was.
base::Status decodeUsage(const base::Json& j, Usage& u) {
  base::Decoder d(j);
  d.Get("input_tokens", u.input_tokens).Get("output_tokens", u.output_tokens);
  if (const base::Json* in = d.Find("input_tokens_details"); in != nullptr) {
    base::Decoder di(*in);
    di.Get("cached_tokens", u.cached_tokens).Get("cache_write_tokens", u.cache_write_tokens);
    if (auto s = di.Finish(); !s) d.AddError(base::Wrap(s.error(), "input_tokens_details"));
  }
  if (const base::Json* out = d.Find("output_tokens_details"); out != nullptr) {
    base::Decoder dout(*out);
    dout.Get("reasoning_tokens", u.reasoning_tokens);
    if (auto s = dout.Finish(); !s) d.AddError(base::Wrap(s.error(), "output_tokens_details"));
  }
  return d.Finish();
}

base::Status decodeEvent(const base::Json& j, WireEvent& e) {
  base::Decoder d(j);
  d.Get("type", e.type).Get("item_id", e.item_id).Get("delta", e.delta).Get("item", e.item);
  if (const base::Json* r = d.Find("response"); r != nullptr) {
    base::Decoder dr(*r);
    dr.Get("status", e.response.status);
    if (const base::Json* u = dr.Find("usage"); u != nullptr) {
      if (auto s = decodeUsage(*u, e.response.usage); !s)
        dr.AddError(base::Wrap(s.error(), "usage"));
    }
    if (auto s = dr.Finish(); !s) d.AddError(base::Wrap(s.error(), "response"));
  }
  return d.Finish();
}

struct OutputItem {
  std::string type;
  std::string id;
  std::string call_id;
  std::string name;
  std::string arguments;
};

// Fills the fields used for function calls; other item types simply leave them empty. Callers
// treat a failure differently: itemAdded() ignores it, itemDone() ends the stream.
base::Status decodeItem(const base::Json& j, OutputItem& it) {
  // An event without an item leaves it null, which is turned into an error here so that it does
  // not pass as an item with no type.
  if (j.is_null()) return base::Fail(base::Error("unexpected end of JSON input"));
  base::Decoder d(j);
  d.Get("type", it.type)
      .Get("id", it.id)
      .Get("call_id", it.call_id)
      .Get("name", it.name)
      .Get("arguments", it.arguments);
  return d.Finish();
}

// What one event does to the stream: go on, end (normally or because the consumer stopped), or
// fail.
using Step = std::optional<base::Status>;
// Holds no value, so a plain "if (step)" means the stream is over. A successful status also ends
// it; only the absence of a status lets reading go on.
const Step kContinue = std::nullopt;

// Gathers text, reasoning and open tool calls across the events of one response. It serves a
// single stream and keeps references to the parameters and the consumer, which must outlive it.
class StreamState {
 public:
  StreamState(const StreamParams& params, const StreamYield& yield)
      : params_(params), yield_(yield) {}

  Step Handle(const std::string& data) {
    // Tested before parsing because this marker is not JSON. A completed response has already
    // ended the read loop, so reaching the marker means that no completion arrived.
    if (data == "[DONE]") return base::Fail(base::Error("unexpected EOF"));
    WireEvent ev;
    auto parsed = base::Parse(data);
    if (!parsed)
      return base::Fail(base::Wrap(std::move(parsed.error()), "invalid Codex stream event"));
    if (auto s = decodeEvent(*parsed, ev); !s) {
      return base::Fail(base::Wrap(std::move(s.error()), "invalid Codex stream event"));
    }
    const std::string& t = ev.type;
    if (t == "response.output_item.added") return itemAdded(ev);
    if (t == "response.function_call_arguments.delta") return argumentsDelta(ev);
    if (t == "response.output_item.done") return itemDone(ev);
    if (t == "response.output_text.delta") return messageDelta(ev.delta);
    if (t == "response.reasoning_summary_text.delta") return thoughtDelta(ev.delta);
    if (t == "response.completed") return completed(ev);
    if (t == "error" || t == "response.failed" || t == "response.incomplete") {
      return base::Failf("Codex stream ended with {}; check model access and usage limits", t);
    }
    // Event types not named above are skipped, so new kinds of server events do not break the
    // stream.
    return kContinue;
  }

 private:
  // Hands over an event: go on while the consumer does.
  Step emit(StreamEvent e) {
    if (yield_(std::move(e))) return kContinue;
    return base::Ok();
  }

  // Announces a function call as soon as its name is known. Later argument deltas name the item id
  // while consumers are given the call id, so the item is stored under the first to find the
  // second.
  Step itemAdded(const WireEvent& ev) {
    OutputItem item;
    if (!decodeItem(ev.item, item) || item.type != "function_call") return kContinue;
    calls_[item.id] = item;
    // A fresh preview also replaces any old one, so a repeated item id does not continue from
    // earlier argument text.
    previews_[item.id] = ToolPathPreview{};
    return emit(
        StreamEvent{.Type = KindToolStreamStart,
                    .ToolStream = ToolCallStreamEvent{.ID = item.call_id, .Name = item.name}});
  }

  // Gives an early view of the arguments for tools that change files; other tools and unknown
  // items are skipped. These events are previews only: the full arguments come from itemDone(),
  // which parses them from the finished item.
  Step argumentsDelta(const WireEvent& ev) {
    auto it = calls_.find(ev.item_id);
    if (it == calls_.end() || !IsFileMutation(it->second.name)) return kContinue;
    auto args = previews_[ev.item_id].Feed(ev.delta);
    // The preview has nothing to report for this piece of argument text, so no event is sent.
    if (!args) return kContinue;
    return emit(StreamEvent{
        .Type = KindToolStreamArgs,
        .ToolStream = ToolCallStreamEvent{
            .ID = it->second.call_id, .Name = it->second.name, .Args = std::move(*args)}});
  }

  // Works from the finished item alone and does not consult calls_, so a call is delivered even if
  // its added event was missed or could not be decoded.
  Step itemDone(const WireEvent& ev) {
    OutputItem item;
    if (auto s = decodeItem(ev.item, item); !s) return base::Fail(std::move(s.error()));
    if (item.type == "reasoning") {
      // The whole item is kept as JSON, not just the fields decoded here, because body() sends
      // such items back to the server in later requests.
      reasoning_.emplace_back(base::Marshal(ev.item));
      return kContinue;
    }
    if (item.type != "function_call") return kContinue;
    ToolCallEvent call{.ID = item.call_id, .Name = item.name};
    auto args = base::Parse(item.arguments);
    // The arguments must be a JSON object. Text such as [1] parses but is refused in the same way
    // as broken JSON.
    if (args && args->is_object()) {
      call.Args = std::move(*args);
    } else {
      call.Error = std::string(kInvalidToolArgs);
    }
    return emit(StreamEvent{.Type = KindToolCall, .Tool = std::move(call)});
  }

  // An empty first delta must not open the run twice, so the start is tracked, not inferred from
  // the gathered text.
  Step messageDelta(const std::string& delta) {
    if (!messageStarted_) {
      messageStarted_ = true;
      if (auto s = emit(StreamEvent{.Type = KindMessageStart, .Message = MessageEvent{}})) return s;
    }
    // Appended before sending, so every event carries the text so far along with the new piece:
    // after "he" and "llo" the second event holds "hello" and "llo".
    message_ += delta;
    return emit(StreamEvent{.Type = KindMessageDelta, .Message = MessageEvent{message_, delta}});
  }

  // Works as messageDelta() does but with its own text and flag, so reasoning and answer text may
  // interleave without mixing.
  Step thoughtDelta(const std::string& delta) {
    if (!thoughtStarted_) {
      thoughtStarted_ = true;
      if (auto s = emit(StreamEvent{.Type = KindThoughtStart, .Thought = ThoughtEvent{}})) return s;
    }
    thought_ += delta;
    return emit(StreamEvent{.Type = KindThoughtDelta, .Thought = ThoughtEvent{thought_, delta}});
  }

  // Closes the runs that were opened, thought before message, and then sends the totals. Every way
  // out returns a value, so nothing is handled after a completion.
  Step completed(const WireEvent& ev) {
    const std::string& status = ev.response.status;
    if (!status.empty() && status != "completed") {
      return base::Failf("Codex response ended with status {}", status);
    }
    // A run that never started gets no end event. If the consumer stops at one of these end
    // events, the inference event is not sent either.
    if (thoughtStarted_) {
      if (auto s =
              emit(StreamEvent{.Type = KindThoughtEnd, .Thought = ThoughtEvent{thought_, {}}})) {
        return s;
      }
    }
    if (messageStarted_) {
      if (auto s =
              emit(StreamEvent{.Type = KindMessageEnd, .Message = MessageEvent{message_, {}}})) {
        return s;
      }
    }
    const Usage& u = ev.response.usage;
    InferenceEvent inf;
    inf.CodexReasoning = std::move(reasoning_);
    inf.Latency =
        std::chrono::duration_cast<std::chrono::nanoseconds>(params_.clock->Now() - params_.start);
    inf.InputTokens = u.input_tokens;
    inf.OutputTokens = u.output_tokens;
    inf.CacheReadTokens = u.cached_tokens;
    inf.CacheWriteTokens = u.cache_write_tokens;
    inf.ReasoningTokens = u.reasoning_tokens;
    inf.ModelID = params_.modelID;
    inf.ProviderBaseURL = params_.baseURL;
    // The consumer's answer is ignored because the stream ends here in either case.
    yield_(StreamEvent{.Type = KindInferenceEnd, .Inference = std::move(inf)});
    return base::Ok();
  }

  const StreamParams& params_;
  const StreamYield& yield_;
  std::string message_;
  std::string thought_;
  bool messageStarted_ = false;
  bool thoughtStarted_ = false;
  // Both maps are keyed by item id and filled together in itemAdded(), so a call found in one has
  // its preview in the other.
  std::map<std::string, OutputItem> calls_;
  std::map<std::string, ToolPathPreview> previews_;
  std::vector<base::RawJson> reasoning_;
};

// Server-sent events may split one payload over several data lines, which are joined with
// newlines: "a" and "b" become "a\nb", with no newline at the end.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The Responses format names text by direction: what the assistant said earlier is output_text,
// text from other roles is input_text.
base::Json textEntry(std::string_view role, const std::string& text) {
  base::Json e = base::Json::object();
  e["type"] = role == kRoleAssistant ? "output_text" : "input_text";
  e["text"] = text;
  return e;
}

// The effort asked for in extra_body's reasoning object, or "".
std::string requestedEffort(const Config& cfg) {
  // A missing key or a value of the wrong type counts as no request, so "reasoning": "high" gives
  // "" just as an absent entry does.
  auto it = cfg.ExtraBody.find("reasoning");
  if (it == cfg.ExtraBody.end() || !it->second.is_object()) return "";
  auto e = it->second.find("effort");
  if (e == it->second.end() || !e->is_string()) return "";
  return e->get<std::string>();
}

}  // namespace

// Collects data lines until a blank line closes the event, then lets the state handle it. Returns
// success when the response completes or the consumer stops, and an error for a read failure, a
// bad event or an early end.
base::Status stream(base::BodyReader& body, const StreamParams& params, const StreamYield& yield,
                    std::size_t maxLineBytes) {
  StreamState state(params, yield);
  std::vector<std::string> dataLines;
  bool hasData = false;
  for (;;) {
    auto line = body.ReadLine(maxLineBytes);
    // ReadLine has three outcomes: an error, an empty optional at the end of the body, or a line.
    // A blank line is a line and must not be taken for the end.
    if (!line) return base::Fail(std::move(line.error()));
    if (!*line) break;
    const std::string& l = **line;
    if (l.empty()) {
      // A blank line with no data before it, as after a comment or a lone event name, closes
      // nothing.
      if (!hasData) continue;
      Step step = state.Handle(joinLines(dataLines));
      dataLines.clear();
      hasData = false;
      if (step) return std::move(*step);
    } else if (l.starts_with("data:")) {
      std::string_view text = std::string_view(l).substr(5);
      // Only one space after the colon belongs to the format; further spaces are part of the data.
      if (text.starts_with(' ')) text.remove_prefix(1);
      dataLines.emplace_back(text);
      hasData = true;
    }
  }
  // The body may end without a final blank line. The pending event is still handled, so a
  // completion sent last is not lost.
  if (hasData) {
    if (Step step = state.Handle(joinLines(dataLines))) return std::move(*step);
  }
  // Reaching the end without a completion is a failure even if text was delivered, so a cut-off
  // answer is not taken for a whole one.
  return base::Failf("Codex response stream interrupted before completion");
}

// Turns the conversation into the Responses request. System messages go into the instructions, and
// the rest become input items in their original order. An assistant message may yield several
// items: its reasoning first, then its text, then its tool calls.
base::Result<std::string> Codex::body(const Config& cfg, const std::string& cacheKey,
                                      const std::vector<Message>& messages,
                                      const std::vector<ToolDef>& tools) {
  std::string instructions;
  bool first = true;
  base::Json input = base::Json::array();
  for (const auto& m : messages) {
    if (m.Role == kRoleSystem) {
      // The flag marks that a system message was seen, whatever its text. An empty first one
      // followed by "B" therefore gives two newlines and then "B".
      if (!first) instructions += "\n\n";
      instructions += m.Content;
      first = false;
      continue;
    }
    if (m.Role == kRoleTool) {
      base::Json out = base::Json::object();
      out["type"] = "function_call_output";
      // Ties the output to the function_call item with the same call_id, which an earlier
      // assistant message contributes.
      out["call_id"] = m.ToolCallID;
      out["output"] = m.Content;
      input.push_back(std::move(out));
      continue;
    }
    if (m.Role == kRoleAssistant) {
      for (const auto& r : m.CodexReasoning) input.push_back(base::ToJson(r));
    }
    base::Json content = base::Json::array();
    // Parts take precedence: when there are some, the plain content is not sent, so the same text
    // does not appear twice.
    bool hasParts = m.Parts && !m.Parts->empty();
    if (!m.Content.empty() && !hasParts) {
      content.push_back(textEntry(m.Role, m.Content));
    } else if (hasParts) {
      for (const auto& p : *m.Parts) {
        if (p.Type == kPartText) {
          content.push_back(textEntry(m.Role, p.Text));
        } else if (p.Type == kPartImageURL || p.Type == kPartImageBase64) {
          base::Json img = base::Json::object();
          img["type"] = "input_image";
          // For a base64 image the ImageURL field holds the encoded data, so it is wrapped in a
          // data URL: type image/png and data AAAA give data:image/png;base64,AAAA.
          img["image_url"] = p.Type == kPartImageURL
                                 ? p.ImageURL
                                 : "data:" + p.MediaType + ";base64," + p.ImageURL;
          content.push_back(std::move(img));
        }
      }
    }
    // An assistant message that only calls tools has no content and must not add an empty item.
    if (!content.empty()) {
      base::Json item = base::Json::object();
      item["role"] = m.Role;
      item["content"] = std::move(content);
      input.push_back(std::move(item));
    }
    if (m.ToolCalls) {
      for (const auto& tc : *m.ToolCalls) {
        base::Json call = base::Json::object();
        call["type"] = "function_call";
        call["call_id"] = tc.ID;
        call["name"] = tc.Name;
        call["arguments"] = tc.Args;
        input.push_back(std::move(call));
      }
    }
  }

  base::Json toolList = base::Json::array();
  for (const auto& t : tools) {
    base::Json d = base::Json::object();
    d["type"] = "function";
    d["name"] = t.Name;
    d["description"] = t.Description;
    // Sorting the keys gives equal schemas the same bytes whatever order they were built in, which
    // keeps the request prefix stable for the prompt cache.
    d["parameters"] = base::SortKeys(t.Parameters);
    d["strict"] = false;
    toolList.push_back(std::move(d));
  }

  base::Json b = base::Json::object();
  b["model"] = cfg.ModelID;
  b["instructions"] = instructions;
  b["input"] = std::move(input);
  b["tools"] = std::move(toolList);
  // The server keeps no copy of the response, so later turns must carry the reasoning themselves.
  // That is why include asks for its encrypted content.
  b["store"] = false;
  b["stream"] = true;
  b["parallel_tool_calls"] = cfg.EnableMultiTools;
  b["include"] = base::Json::array({"reasoning.encrypted_content"});
  if (!cacheKey.empty()) b["prompt_cache_key"] = cacheKey;
  if (auto it = cfg.ExtraBody.find("text"); it != cfg.ExtraBody.end() && it->second.is_object()) {
    b["text"] = base::SortKeys(it->second);
  }
  // Summaries are requested together with an effort. Without an effort the whole reasoning object
  // is left out.
  if (std::string effort = requestedEffort(cfg); !effort.empty()) {
    b["reasoning"] = base::Json::object({{"effort", effort}, {"summary", "auto"}});
  }
  return base::TryMarshal(b);
}

// Resolves the catalog settings, builds and checks the request, posts it and passes the events on.
// A failure at any step before the start event yields a single error item and ends the stream.
void Codex::runStream(const base::Context& ctx, const std::vector<Message>& messages,
                      const std::vector<ToolDef>& tools, const StreamYield& yield) {
  auto cfg = resolveConfig(ctx);
  if (!cfg) {
    yield(base::Fail(std::move(cfg.error())));
    return;
  }
  // The clock is read after the catalog lookup, so the reported latency covers the request and the
  // response but not the wait for the catalog.
  StreamParams params{
      .modelID = cfg_.ModelID, .baseURL = cfg_.BaseURL, .clock = clock_, .start = clock_->Now()};
  // A key set on the context wins over the provider's own random key, so a caller can choose which
  // requests share a cache entry.
  std::string key = PromptCacheKey(ctx);
  if (key.empty()) key = cacheKey_;
  auto b = body(*cfg, key, messages, tools);
  if (!b) {
    yield(base::Fail(std::move(b.error())));
    return;
  }
  // Checked against the levels from the catalog before anything is sent. The match is exact, and
  // an empty list refuses every effort.
  if (std::string effort = requestedEffort(*cfg); !effort.empty()) {
    const auto& levels = cfg->ReasoningLevels;
    if (std::find(levels.begin(), levels.end(), effort) == levels.end()) {
      yield(base::Failf("reasoning level {} is not supported by {}", base::Quote(effort),
                        cfg->ModelID));
      return;
    }
  }
  auto resp = backend_.request(ctx, "POST", "/responses", *b);
  if (!resp) {
    yield(base::Fail(std::move(resp.error())));
    return;
  }
  StreamEvent start{.Type = KindInferenceStart};
  start.Inference =
      InferenceEvent{.ModelID = cfg_.ModelID, .ProviderBaseURL = cfg_.BaseURL, .IsStart = true};
  // Sent once the server has accepted the request. A consumer that stops here leaves the response
  // body unread.
  if (!yield(std::move(start))) return;
  // A consumer that stopped makes stream() return success, so it is not called again with an
  // error.
  if (auto s = stream(*resp->stream, params, yield); !s) yield(base::Fail(std::move(s.error())));
}

EventStream Codex::StreamInference(const base::Context& ctx, std::vector<Message> messages,
                                   std::vector<ToolDef> tools) {
  // The stream may outlive the caller's pointer, as in Make()->StreamInference(...), so it holds a
  // share in the provider. The provider must therefore be owned by a shared_ptr. Context, messages
  // and tools are captured by value for the same reason.
  auto self = shared_from_this();
  return EventStream([self, ctx, messages = std::move(messages),
                      tools = std::move(tools)](const StreamYield& yield) {
    self->runStream(ctx, messages, tools, yield);
  });
}

// Runs an ordinary stream without tools and keeps the text of the message end event. The token
// limit is only a request in the prompt; the length is not enforced. A response without a message
// gives an empty summary, not an error.
base::Result<std::string> Codex::Summarize(const base::Context& ctx, const std::string& text,
                                           int64_t maxTokens) {
  std::vector<Message> messages(2);
  messages[0].Role = kRoleSystem;
  messages[0].Content =
      fmt::format("Summarize concisely, using at most approximately {} tokens.", maxTokens);
  messages[1].Role = kRoleUser;
  messages[1].Content = text;
  std::string summary;
  std::optional<base::Error> failure;
  StreamInference(ctx, std::move(messages), {}).Run([&](StreamItem item) {
    if (!item) {
      failure = std::move(item.error());
      return false;
    }
    if (item->Type == KindMessageEnd && item->Message) summary = item->Message->Text;
    return true;
  });
  // An error wins over text already gathered, so a summary from a failed stream is not returned.
  if (failure) return base::Fail(std::move(*failure));
  return summary;
}

}  // namespace lumect::provider::codex
