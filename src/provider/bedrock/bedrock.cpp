/*
 * Connects the generic provider interface to Bedrock's Converse calls. Register hands the registry
 * a factory that ends in Bedrock::New, which settles region, endpoint and model once and builds
 * the client that the later calls share. For an inference, buildConverseInput turns the
 * conversation into a JSON body and runStream sends it, then translates the service's events one
 * by one into StreamEvents for the caller's yield function. Everything that changes during a
 * stream lives in locals of runStream, so streams on one adapter share only the client, the clock
 * and settings that stay fixed after New. Summarize takes the shorter path of one request and one
 * whole answer.
 */
#include "provider/bedrock/bedrock.h"

#include "aws/sigv4.h"
#include "aws/url.h"
#include "base/encoding.h"
#include "base/log.h"
#include "provider/bedrock/runtime_client.h"
#include "provider/registry.h"
#include "provider/tool_preview.h"

namespace lumect::provider::bedrock {

namespace {

base::Json TextBlock(const std::string& text) {
  return base::Json{{"text", text}};
}

// Cuts the MIME prefix, so "image/png" gives "png", while a bare "jpeg" passes through unchanged.
std::string ImageFormat(std::string mediaType) {
  if (mediaType.starts_with("image/")) mediaType.erase(0, 6);
  return mediaType;
}

// Gives an empty string for a missing key, a value that is not a string, or a j that is not an
// object. Callers therefore can't tell an absent field from an empty one.
std::string JsonText(const base::Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fits a count into 32 bits: a negative number becomes 0 and 5000000000 becomes 4294967295. A
// missing, non-numeric or fractional value counts as 0.
uint32_t TokenCount(const base::Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned() || it->is_number_integer()) {
    auto v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(v, UINT32_MAX));
  }
  return 0;
}

}  // namespace

void Register() {
  provider::Register("bedrock", [](const Config& cfg) -> base::Result<std::shared_ptr<Provider>> {
    auto b = Bedrock::New(cfg);
    // The error goes on unwrapped, so its text still starts with the prefix that New gave it.
    if (!b) return base::Fail(b.error());
    return std::shared_ptr<Provider>(*b);
  });
}

Bedrock::~Bedrock() = default;

base::Result<std::shared_ptr<Bedrock>> Bedrock::New(const Config& cfg, Options opts) {
  // The clock is borrowed, not owned: the adapter keeps the raw pointer and also passes it to the
  // client, so a clock given in the options must outlive the adapter.
  base::Clock* clock = opts.clock ? opts.clock : &base::RealClock();
  aws::LoadOptions load = std::move(opts.aws);
  // The configured region is passed explicitly, so it wins over the environment and profile.
  load.region = cfg.Region.empty() ? std::string(kDefaultRegion) : cfg.Region;
  // A clock set directly in the AWS options keeps precedence over the adapter's clock for loading
  // the configuration.
  if (!load.clock) load.clock = clock;
  auto awsCfg = aws::LoadDefaultConfig(base::Context::Background(), std::move(load));
  if (!awsCfg) return base::Fail(base::Wrap(awsCfg.error(), "loading AWS config"));

  // The first source that is not empty wins, so an environment variable set to an empty string
  // falls through to the next one.
  std::string endpoint = opts.endpoint;
  if (endpoint.empty()) endpoint = awsCfg->Env("AWS_ENDPOINT_URL_BEDROCK_RUNTIME");
  if (endpoint.empty()) endpoint = awsCfg->Env("AWS_ENDPOINT_URL");
  if (endpoint.empty()) {
    if (auto it = awsCfg->profileSettings.find("endpoint_url");
        it != awsCfg->profileSettings.end()) {
      endpoint = it->second;
    }
  }
  if (endpoint.empty()) endpoint = "https://bedrock-runtime." + awsCfg->region + ".amazonaws.com";
  // Parsed only to reject a bad endpoint while the adapter is being made; the client still
  // receives the original string.
  if (auto parsed = aws::ParseUrl(endpoint); !parsed) {
    return base::Fail(base::Wrap(parsed.error(), "loading AWS config: bedrock endpoint"));
  }

  // The constructor is private, which std::make_shared can't reach, hence the plain new.
  std::shared_ptr<Bedrock> b(new Bedrock());
  b->clock_ = clock;
  // Moves the AWS configuration into the client, so whatever New needs from it, such as the region
  // in the default endpoint, has to be read before this point.
  b->client_ =
      std::make_shared<RuntimeClient>(std::move(*awsCfg), endpoint, clock, opts.maxAttempts);
  b->modelID_ = cfg.ModelID.empty() ? std::string(kDefaultModelID) : cfg.ModelID;
  b->cfg_ = cfg;
  return b;
}

const std::string& Bedrock::Region() const {
  return client_->Region();
}
const std::string& Bedrock::Endpoint() const {
  return client_->Endpoint();
}

int64_t Bedrock::MaxContextTokens() const {
  return ResolveModelProfile("", "", modelID_).ContextWindow;
}

// Maps the conversation onto the Converse body, keeping message order. Messages with a role other
// than the four handled below are dropped without an error.
ConverseInput Bedrock::buildConverseInput(const std::vector<Message>& messages,
                                          const std::vector<ToolDef>& tools) const {
  ConverseInput in;
  in.modelId = modelID_;
  base::Json body = base::Json::object();
  base::Json out = base::Json::array();
  // Holds a single system prompt outside the message list. A later system message replaces an
  // earlier one, so "first" followed by "second" sends just "second".
  std::optional<base::Json> system;
  for (const auto& m : messages) {
    // A tool's output travels as a user message, and toolUseId ties it to the call it answers.
    if (m.Role == kRoleTool) {
      base::Json result = {{"toolUseId", m.ToolCallID},
                           {"content", base::Json::array({TextBlock(m.Content)})}};
      out.push_back(
          {{"role", "user"}, {"content", base::Json::array({base::Json{{"toolResult", result}}})}});
    } else if (m.Role == kRoleUser) {
      base::Json content = base::Json::array();
      // Parts take precedence over Content. An absent or empty part list falls back to Content,
      // and part types other than text and base64 images are skipped.
      if (m.Parts && !m.Parts->empty()) {
        for (const auto& p : *m.Parts) {
          if (p.Type == kPartText) {
            content.push_back(TextBlock(p.Text));
          } else if (p.Type == kPartImageBase64) {
            // A decoding error sends no bytes rather than failing the whole request.
            std::string bytes = base::Base64Decode(p.ImageURL).value_or("");
            content.push_back({{"image",
                                {{"format", ImageFormat(p.MediaType)},
                                 {"source", {{"bytes", base::Base64Encode(bytes)}}}}}});
          }
        }
      } else {
        content.push_back(TextBlock(m.Content));
      }
      out.push_back({{"role", "user"}, {"content", std::move(content)}});
    } else if (m.Role == kRoleSystem) {
      system = base::Json::array({TextBlock(m.Content)});
    } else if (m.Role == kRoleAssistant) {
      base::Json content = base::Json::array({TextBlock(m.Content)});
      if (m.ToolCalls) {
        for (const auto& tc : *m.ToolCalls) {
          // Arguments that don't parse become a null input, and the call itself stays in the
          // history with its ID and name.
          base::Json input = base::Parse(tc.Args).value_or(base::Json(nullptr));
          content.push_back(
              {{"toolUse",
                {{"toolUseId", tc.ID}, {"name", tc.Name}, {"input", std::move(input)}}}});
        }
      }
      out.push_back({{"role", "assistant"}, {"content", std::move(content)}});
    }
  }
  body["messages"] = std::move(out);
  if (system) body["system"] = std::move(*system);
  base::Json inference = base::Json::object();
  int64_t maxTokens = cfg_.MaxTokens.value_or(16384);
  inference["maxTokens"] = static_cast<int32_t>(maxTokens);
  // Temperature and topP are left out of the body when they are not configured, which leaves the
  // choice to the service.
  if (cfg_.Temperature) {
    inference["temperature"] =
        base::json_internal::FloatToJson(static_cast<float>(*cfg_.Temperature));
  }
  if (cfg_.TopP)
    inference["topP"] = base::json_internal::FloatToJson(static_cast<float>(*cfg_.TopP));
  body["inferenceConfig"] = std::move(inference);
  if (!tools.empty()) {
    base::Json specs = base::Json::array();
    for (const auto& t : tools) {
      specs.push_back({{"toolSpec",
                        {{"name", t.Name},
                         {"description", t.Description},
                         {"inputSchema", {{"json", t.Parameters}}}}}});
    }
    body["toolConfig"] = {{"tools", std::move(specs)}};
  }
  in.body = std::move(body);
  return in;
}

EventStream Bedrock::StreamInference(const base::Context& ctx, std::vector<Message> messages,
                                     std::vector<ToolDef> tools) {
  // Needs the adapter to be owned by a shared_ptr, which New guarantees. The callable keeps this
  // reference and its own messages and tools, so the caller may let go of the adapter while the
  // stream is still in use.
  auto self = shared_from_this();
  return EventStream([self, ctx, messages = std::move(messages),
                      tools = std::move(tools)](const StreamYield& yield) {
    self->runStream(ctx, messages, tools, yield);
  });
}

// Runs one inference from start event to end event. A false from yield means the consumer has
// stopped listening, and the function then returns without sending anything more. A failure is
// yielded as the last item, in place of the end event.
void Bedrock::runStream(const base::Context& ctx, const std::vector<Message>& messages,
                        const std::vector<ToolDef>& tools, const StreamYield& yield) const {
  ConverseInput input = buildConverseInput(messages, tools);
  {
    StreamEvent start{.Type = KindInferenceStart};
    start.Inference = InferenceEvent{.ModelID = modelID_, .IsStart = true};
    // Sent before the request, so a refused request still shows up as a start followed by an
    // error.
    if (!yield(start)) return;
  }
  // Latency counts from here to the end of the stream, including any retries in the client and the
  // time the consumer spends inside yield.
  auto startTime = clock_->Now();
  auto events = client_->ConverseStream(ctx, input.modelId, input.body);
  if (!events) {
    yield(base::Fail(base::Wrap(events.error(), "bedrock converse")));
    return;
  }
  // The event stream is closed on every way out of this function.
  struct Closer {
    // Refers to the stream inside events, so it must be declared after events in order to be
    // destroyed first.
    ConverseEventStream& s;
    ~Closer() { s.Close(); }
  } closer{*events};

  // messageText grows over the whole stream and is not reset at a tool call. A toolID that is not
  // empty also marks that a tool block is open.
  std::string messageText, toolArgs, toolID, toolName;
  bool inMessage = false;
  ToolPathPreview preview;
  uint32_t inputTokens = 0, outputTokens = 0;
  bool stopped = false;  // the service closed the answer with messageStop

  while (true) {
    auto next = events->Next();
    if (!next) {
      yield(base::Fail(base::Wrap(next.error(), "bedrock stream")));
      return;
    }
    // An empty result without an error is the end of the stream; whether that end was proper is
    // decided after the loop.
    if (!*next) break;
    const ConverseEvent& ev = **next;
    const base::Json& p = ev.payload;
    if (ev.type == "contentBlockStart") {
      auto start = p.find("start");
      if (start == p.end() || !start->is_object() || !start->contains("toolUse") ||
          !(*start)["toolUse"].is_object()) {
        // Starts of other blocks need no action, because a text run opens with its first delta.
        continue;
      }
      const base::Json& use = (*start)["toolUse"];
      // Open text is closed here and not at its own contentBlockStop, so adjacent text blocks form
      // one run.
      if (inMessage) {
        if (!yield(StreamEvent{.Type = KindMessageEnd, .Message = MessageEvent{messageText, {}}})) {
          return;
        }
      }
      toolID = JsonText(use, "toolUseId");
      toolName = JsonText(use, "name");
      toolArgs.clear();
      // A fresh preview keeps the previous tool's partial arguments out of this one.
      preview = ToolPathPreview{};
      if (!yield(StreamEvent{.Type = KindToolStreamStart,
                             .ToolStream = ToolCallStreamEvent{toolID, toolName, std::nullopt}})) {
        return;
      }
      inMessage = false;
    } else if (ev.type == "contentBlockDelta") {
      auto delta = p.find("delta");
      if (delta == p.end() || !delta->is_object()) continue;
      // Deltas with neither text nor toolUse, such as reasoning content, match no branch and are
      // ignored.
      if (auto text = delta->find("text"); text != delta->end() && text->is_string()) {
        if (!inMessage) {
          if (!yield(StreamEvent{.Type = KindMessageStart, .Message = MessageEvent{}})) return;
        }
        std::string piece = text->get<std::string>();
        messageText += piece;
        if (!yield(StreamEvent{.Type = KindMessageDelta,
                               .Message = MessageEvent{messageText, piece}})) {
          return;
        }
        inMessage = true;
      } else if (auto use = delta->find("toolUse"); use != delta->end() && use->is_object()) {
        std::string piece = JsonText(*use, "input");
        // Fragments may break anywhere, even inside a string, so they are only collected here and
        // parsed when the block stops.
        toolArgs += piece;
        if (IsFileMutation(toolName)) {
          if (auto found = preview.Feed(piece)) {
            if (!yield(StreamEvent{.Type = KindToolStreamArgs,
                                   .ToolStream = ToolCallStreamEvent{toolID, toolName, *found}})) {
              return;
            }
          }
        }
      }
    } else if (ev.type == "contentBlockStop") {
      // With no tool open, this stop belongs to a text or other block and has nothing to report.
      if (toolID.empty()) continue;
      // Stays null when the tool sent no input, or input that is not a JSON object. The call is
      // reported in either case.
      base::Json args = nullptr;
      if (!toolArgs.empty()) {
        auto parsed = base::Parse(toolArgs);
        if (parsed && parsed->is_object()) {
          args = std::move(*parsed);
        } else {
          base::Error err =
              parsed ? base::Error("tool arguments are not a JSON object") : parsed.error();
          base::LogWarn("Failed to parse tool args", {{"error", err}});
        }
      }
      if (!yield(StreamEvent{.Type = KindToolCall,
                             .Tool = ToolCallEvent{toolID, toolName, std::move(args), ""}})) {
        return;
      }
      // Without this reset, the stop of a following text block would report the same call again.
      toolID.clear();
      toolName.clear();
    } else if (ev.type == "messageStop") {
      // Reading goes on after messageStop, since the metadata event with the token usage can
      // follow it.
      stopped = true;
    } else if (ev.type == "metadata") {
      auto usage = p.find("usage");
      if (usage == p.end() || !usage->is_object()) continue;
      // Counts are replaced, not added up: usage of 5 and 9 followed by one with only inputTokens
      // 3 ends as 3 and 0.
      inputTokens = TokenCount(*usage, "inputTokens");
      outputTokens = TokenCount(*usage, "outputTokens");
    }
  }
  // An event stream that ends between two events but before messageStop was cut off on the way:
  // what arrived is not the whole answer.
  if (!stopped) {
    yield(base::Fail(base::Wrap(base::Error("stream ended before completion"), "bedrock stream")));
    return;
  }
  if (inMessage) {
    if (!yield(StreamEvent{.Type = KindMessageEnd, .Message = MessageEvent{messageText, {}}})) {
      return;
    }
  }
  StreamEvent end{.Type = KindInferenceEnd};
  end.Inference = InferenceEvent{
      .Latency = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - startTime),
      .InputTokens = inputTokens,
      .OutputTokens = outputTokens,
      .ModelID = modelID_};
  yield(end);
}

// A maxTokens of 0 selects 8192. An answer without the expected output, message and content gives
// an empty string as a success, and only a failed request is an error.
base::Result<std::string> Bedrock::Summarize(const base::Context& ctx, const std::string& text,
                                             int64_t maxTokens) {
  base::Json body = {
      {"messages",
       base::Json::array({{{"role", "user"}, {"content", base::Json::array({TextBlock(text)})}}})},
      {"inferenceConfig",
       {{"maxTokens", static_cast<int32_t>(maxTokens == 0 ? 8192 : maxTokens)}}}};
  auto answer = client_->Converse(ctx, modelID_, body);
  if (!answer) return base::Fail(base::Wrap(answer.error(), "bedrock summarize"));
  auto output = answer->find("output");
  if (output == answer->end() || !output->is_object()) return std::string();
  auto message = output->find("message");
  if (message == output->end() || !message->is_object()) return std::string();
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return std::string();
  std::string out;
  // Blocks without text add nothing, so "Short ", an image and "summary." join to "Short summary."
  for (const auto& block : *content) out += JsonText(block, "text");
  return out;
}

}  // namespace lumect::provider::bedrock
