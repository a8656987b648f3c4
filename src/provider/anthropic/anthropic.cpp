#include "provider/anthropic/anthropic.h"

#include "base/http.h"
#include "base/sse.h"
#include "provider/anthropic/messages_client.h"
#include "provider/anthropic/stream_handler.h"
#include "provider/gzip_transport.h"
#include "provider/model_metadata.h"
#include "provider/registry.h"

namespace lumect::provider::anthropic {
namespace {

constexpr std::size_t kMaxSummaryBody = 64u << 20;

base::Json Ephemeral() {
  return base::Json{{"type", "ephemeral"}};
}

base::Json TextBlock(const std::string& text) {
  return base::Json{{"type", "text"}, {"text", text}};
}

// The service refuses empty text blocks, so an empty result is sent without content (which the
// service reads as an empty result) rather than with an empty block that fails the whole request.
base::Json ToolResultBlock(const Message& m) {
  base::Json block{{"type", "tool_result"}, {"tool_use_id", m.ToolCallID}};
  if (!m.Content.empty()) block["content"] = base::Json::array({TextBlock(m.Content)});
  block["is_error"] = false;
  return block;
}

base::Json UserBlocks(const Message& m) {
  base::Json blocks = base::Json::array();
  if (!m.Parts || m.Parts->empty()) {
    blocks.push_back(TextBlock(m.Content));
    return blocks;
  }
  for (const auto& p : *m.Parts) {
    if (p.Type == kPartText) {
      blocks.push_back(TextBlock(p.Text));
    } else if (p.Type == kPartImageURL) {
      blocks.push_back(base::Json{{"type", "image"},
                                  {"source", base::Json{{"type", "url"}, {"url", p.ImageURL}}}});
    } else if (p.Type == kPartImageBase64) {
      blocks.push_back(base::Json{
          {"type", "image"},
          {"source",
           base::Json{{"type", "base64"}, {"media_type", p.MediaType}, {"data", p.ImageURL}}}});
    }
    // Other part types have no block in this interface.
  }
  return blocks;
}

// An assistant turn that only called tools has no text: the service refuses an empty text block,
// so it is left out there (a turn with neither keeps its text block, the message must not be
// empty). Every tool_use needs an input object; arguments that are empty or do not parse as an
// object (a tool without parameters, a cut-off stream) are sent as {} so the next request is not
// refused.
base::Json AssistantBlocks(const Message& m) {
  base::Json blocks = base::Json::array();
  bool hasCalls = m.ToolCalls && !m.ToolCalls->empty();
  if (!m.Content.empty() || !hasCalls) blocks.push_back(TextBlock(m.Content));
  if (!hasCalls) return blocks;
  for (const auto& tc : *m.ToolCalls) {
    base::Json block{{"type", "tool_use"}, {"id", tc.ID}, {"name", tc.Name}};
    auto input = base::Parse(tc.Args);
    block["input"] = input && input->is_object() ? std::move(*input) : base::Json::object();
    blocks.push_back(std::move(block));
  }
  return blocks;
}

base::Json Tool(const ToolDef& t) {
  base::Json schema{{"type", "object"}};
  if (t.Parameters.is_object()) {
    if (auto it = t.Parameters.find("properties"); it != t.Parameters.end()) {
      schema["properties"] = base::SortKeys(*it);  // a free map
    }
    if (auto it = t.Parameters.find("required"); it != t.Parameters.end()) {
      schema["required"] = *it;
    }
  }
  return base::Json{{"name", t.Name}, {"description", t.Description}, {"input_schema", schema}};
}

}  // namespace

void Register() {
  provider::Register("anthropic", [](const Config& cfg) -> base::Result<std::shared_ptr<Provider>> {
    auto adapter = Anthropic::New(cfg);
    if (!adapter) return base::Fail(std::move(adapter.error()));
    return std::shared_ptr<Provider>(std::move(*adapter));
  });
}

void markLastBlockCached(base::Json& message) {
  auto it = message.find("content");
  if (it == message.end() || !it->is_array() || it->empty()) return;
  it->back()["cache_control"] = Ephemeral();
}

base::Result<std::shared_ptr<Anthropic>> Anthropic::New(const Config& cfg, Options opts) {
  return std::shared_ptr<Anthropic>(new Anthropic(cfg, opts));
}

Anthropic::Anthropic(const Config& cfg, Options opts)
    : cfg_(cfg),
      modelID_(cfg.ModelID.empty() ? std::string(kDefaultModel) : cfg.ModelID),
      clock_(opts.clock ? opts.clock : &base::RealClock()) {
  // The environment gives the defaults; the settings win where they say something. The key is
  // always the configured one, also when it is empty.
  EnvironmentDefaults env = ReadEnvironment();
  ClientOptions co;
  co.baseURL = !cfg.BaseURL.empty()   ? cfg.BaseURL
               : !env.baseURL.empty() ? env.baseURL
                                      : std::string(kPublicBaseURL);
  co.apiKey = cfg.APIKey;
  // Anthropic's own variable names a key for Anthropic's own service only.
  if (co.apiKey.empty() && co.baseURL == kPublicBaseURL) co.apiKey = env.apiKey;
  co.authToken = env.authToken;
  hasCredential_ = !co.apiKey.empty() || !co.authToken.empty();
  co.clock = clock_;
  co.maxRetries = opts.maxRetries.value_or(MessagesClient::kDefaultMaxRetries);

  base::HttpOptions http;
  http.timeout = MessagesClient::kDefaultTimeout;
  http.userAgent = "lumect";
  InstallGzipTransport(http, cfg);
  co.http = base::HttpClient(std::move(http));
  client_ = std::make_unique<MessagesClient>(std::move(co));
}

Anthropic::~Anthropic() = default;

const std::string& Anthropic::URL() const {
  return client_->URL();
}

int64_t Anthropic::MaxContextTokens() const {
  return ResolveModelProfile("", "", modelID_).ContextWindow;
}

base::Json Anthropic::buildParams(const std::vector<Message>& messages,
                                  const std::vector<ToolDef>& tools) const {
  base::Json body = base::Json::object();
  body["model"] = modelID_;
  body["max_tokens"] = cfg_.MaxTokens.value_or(kDefaultMaxTokens);

  base::Json built = base::Json::array();
  base::Json pending = base::Json::array();  // tool results waiting for their user message
  auto flush = [&] {
    if (pending.empty()) return;
    built.push_back(base::Json{{"role", "user"}, {"content", std::move(pending)}});
    pending = base::Json::array();
  };
  std::string system;
  for (const auto& m : messages) {
    if (m.Role == kRoleTool) {
      pending.push_back(ToolResultBlock(m));
      continue;
    }
    flush();
    if (m.Role == kRoleUser) {
      built.push_back(base::Json{{"role", "user"}, {"content", UserBlocks(m)}});
    } else if (m.Role == kRoleSystem) {
      system = m.Content;  // the last one wins
    } else if (m.Role == kRoleAssistant) {
      built.push_back(base::Json{{"role", "assistant"}, {"content", AssistantBlocks(m)}});
    }
  }
  flush();

  // At most three cache breakpoints: the system text, the last tool, and the end of the
  // second-to-last message (everything before the newest turn is reused next time).
  if (built.size() >= 2) markLastBlockCached(built[built.size() - 2]);
  body["messages"] = std::move(built);
  if (!system.empty()) {
    base::Json block = TextBlock(system);
    block["cache_control"] = Ephemeral();
    body["system"] = base::Json::array({std::move(block)});
  }
  if (cfg_.Temperature) body["temperature"] = *cfg_.Temperature;
  if (cfg_.TopP) body["top_p"] = *cfg_.TopP;
  if (cfg_.TopK) body["top_k"] = *cfg_.TopK;
  if (!tools.empty()) {
    base::Json list = base::Json::array();
    for (const auto& t : tools) list.push_back(Tool(t));
    list.back()["cache_control"] = Ephemeral();
    body["tools"] = std::move(list);
  }
  if (cfg_.EnableThinking.value_or(false)) {
    int64_t budget = cfg_.MaxTokens ? *cfg_.MaxTokens / 2 : kDefaultThinkingBudget;
    body["thinking"] = base::Json{{"type", "enabled"}, {"budget_tokens", budget}};
  }
  return body;
}

EventStream Anthropic::StreamInference(const base::Context& ctx, std::vector<Message> messages,
                                       std::vector<ToolDef> tools) {
  return EventStream([self = shared_from_this(), ctx, messages = std::move(messages),
                      tools = std::move(tools)](const StreamYield& yield) {
    self->runStream(ctx, messages, tools, yield);
  });
}

std::optional<base::Error> Anthropic::missingKey() const {
  // A plain-HTTP server (a local proxy or gateway) may take requests without a key.
  if (hasCredential_ || !client_->URL().starts_with("https://")) return std::nullopt;
  const std::string name = cfg_.EffectiveName().empty() ? "anthropic" : cfg_.EffectiveName();
  const std::string vars = client_->URL().starts_with(kPublicBaseURL)
                               ? "ANTHROPIC_API_KEY or LUMECT_API_KEY"
                               : "LUMECT_API_KEY";
  // As the service would answer: a refused credential, which no retry mends.
  return base::Error::Http(
      401, fmt::format("no API key for provider {}: set {} or run /configure", name, vars));
}

void Anthropic::runStream(const base::Context& ctx, const std::vector<Message>& messages,
                          const std::vector<ToolDef>& tools, const StreamYield& yield) const {
  if (auto err = missingKey()) {
    yield(base::Fail(std::move(*err)));
    return;
  }
  base::Json params = buildParams(messages, tools);
  params["stream"] = true;
  std::string body = base::Marshal(params);

  StreamEvent start{.Type = KindInferenceStart};
  start.Inference = InferenceEvent{.ModelID = modelID_, .IsStart = true};
  if (!yield(std::move(start))) return;

  auto fail = [&](const base::Error& err) {
    yield(base::Fail(base::Wrap(client_->Redact(err), "anthropic stream error")));
  };

  auto started = clock_->Now();
  auto resp = client_->Post(ctx, body, /*streaming=*/true);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status >= 300) return fail(client_->ResponseError(*resp));
  if (!resp->stream) return fail(base::Error("no response body"));

  StreamHandler handler(modelID_);
  base::SseReader reader(*resp->stream);
  base::SseEvent ev;
  for (;;) {
    auto more = reader.Next(ev);
    if (!more) return fail(more.error());
    if (!*more) break;
    auto handled = handler.HandleEvent(ev.type, ev.data, yield);
    if (!handled) return fail(handled.error());
    if (!*handled) return;
  }
  resp->stream.reset();
  // A stream cut off without its closing event is an incomplete answer, not a short one.
  if (!handler.Complete()) return fail(base::Error("stream ended before message_stop"));
  handler.Finish(clock_->Now() - started, yield);
}

base::Result<std::string> Anthropic::Summarize(const base::Context& ctx, const std::string& text,
                                               int64_t maxTokens) {
  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Wrap(client_->Redact(err), "anthropic summarize"));
  };
  base::Json params = base::Json::object();
  params["model"] = modelID_;
  params["max_tokens"] = maxTokens > 0 ? maxTokens : kDefaultSummaryTokens;
  params["messages"] = base::Json::array(
      {base::Json{{"role", "user"}, {"content", base::Json::array({TextBlock(text)})}}});

  if (auto err = missingKey()) return base::Fail(std::move(*err));
  auto resp = client_->Post(ctx, base::Marshal(params), /*streaming=*/false);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status >= 300) return fail(client_->ResponseError(*resp));
  base::Result<std::string> raw = resp->body;
  if (resp->stream) raw = base::ReadAll(*resp->stream, kMaxSummaryBody);
  if (!raw) return fail(raw.error());
  auto parsed = base::Parse(*raw);
  if (!parsed) return fail(base::Wrap(std::move(parsed.error()), "decoding the answer"));
  if (!parsed->is_object()) return fail(base::Error("decoding the answer: not a JSON object"));
  std::string out;
  if (auto content = parsed->find("content"); content != parsed->end() && content->is_array()) {
    for (const auto& block : *content) {
      if (!block.is_object() || block.value("type", base::Json()) != "text") continue;
      if (auto t = block.find("text"); t != block.end() && t->is_string()) {
        out += t->get_ref<const std::string&>();
      }
    }
  }
  return out;
}

}  // namespace lumect::provider::anthropic
