/*
 * Connects the program's provider interface to services that speak the OpenAI chat completions
 * protocol. New builds an adapter with a static model profile and, unless told otherwise, starts a
 * thread that looks up the real context window; both sides share a ProfileCell, in which the
 * thread swaps in a new profile. StreamInference defers to runStream, which builds one request
 * body, repeats doStream on failure and passes events to the consumer's callback until that
 * returns false. Summarize sends a single non-streaming request through the same client. The base
 * URL must be normalized before the key is chosen, as the environment variable depends on it.
 */
#include "provider/openai/openai.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/sse.h"
#include "base/strings.h"
#include "provider/endpoints.h"
#include "provider/gzip_transport.h"
#include "provider/openai/chat_client.h"
#include "provider/openai/internal.h"
#include "provider/registry.h"

namespace lumect::provider::openai {

// The installed profile, shared with the discovery task so that it may outlive the adapter.
struct ProfileCell {
  // Readers copy the shared_ptr while the discovery thread may be replacing it. The profile itself
  // is const: a change installs a new object, so a reader that holds the old one keeps a
  // consistent view.
  std::atomic<std::shared_ptr<const provider::ModelProfile>> current;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Set once, when discovery has ended or was not wanted, and not reset afterwards.
  bool done = false;

  // Loading and storing are two separate steps, so this relies on a single writer: the constructor
  // stores before the thread starts, and after that the thread alone does. The new profile derives
  // from the old one, which keeps the other entries, such as pricing. The cell must already hold a
  // profile, as old is dereferenced.
  void Store(int64_t window, std::string_view source) {
    auto old = current.load();
    current.store(std::make_shared<const provider::ModelProfile>(old->WithContext(window, source)));
  }
  void MarkDone() {
    {
      // Changing done under the mutex closes the gap between a waiter's check of the predicate and
      // its sleep; without the lock the notification could fall into that gap and be lost.
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
};

namespace {

constexpr std::size_t kMaxErrorBody = 4u << 20;
constexpr std::size_t kMaxCompletionBody = 64u << 20;

// Building a std::string from a null pointer is undefined, hence the check. Callers see an unset
// variable and an empty one alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

base::Json TextPart(const std::string& text) {
  return base::Json{{"type", "text"}, {"text", text}};
}

base::Json ImagePart(std::string url) {
  return base::Json{{"type", "image_url"}, {"image_url", base::Json{{"url", std::move(url)}}}};
}

// When the body is an object whose `message` and `error.message` are texts or absent, the first
// non-empty of error.message and message; otherwise nothing.
std::optional<std::string> ServiceMessage(std::string_view body) {
  auto parsed = base::Parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  base::Decoder top(*parsed);
  // A field of the wrong type makes the whole body unreadable as a service message, and the caller
  // then shows the raw body. {"error":{"message":"bad"},"message":"x"} gives "bad",
  // {"error":null,"message":"x"} gives "x", and {"error":"bad","message":"x"} gives nothing.
  std::string message, inner;
  const base::Json* m = top.Find("message");
  if (m && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    message = m->get<std::string>();
  }
  const base::Json* e = top.Find("error");
  if (e && !e->is_null()) {
    if (!e->is_object()) return std::nullopt;
    base::Decoder errObj(*e);
    const base::Json* im = errObj.Find("message");
    if (im && !im->is_null()) {
      if (!im->is_string()) return std::nullopt;
      inner = im->get<std::string>();
    }
  }
  if (!inner.empty()) return inner;
  if (!message.empty()) return message;
  return std::nullopt;
}

}  // namespace

std::string PublicBaseURL() {
  return std::string(endpoints::kOpenAI) + "/v1";
}

void Register() {
  // The lambda turns the concrete shared_ptr into one to the Provider interface; an error from New
  // is passed on unchanged.
  provider::Register("openai", [](const Config& cfg) -> base::Result<std::shared_ptr<Provider>> {
    auto adapter = OpenAI::New(cfg);
    if (!adapter) return base::Fail(std::move(adapter.error()));
    return std::shared_ptr<Provider>(std::move(*adapter));
  });
  provider::RegisterModelLister(
      "openai",
      [](const base::Context& ctx, const Config& cfg,
         bool freeOnly) -> base::Result<std::vector<provider::CatalogModel>> {
        auto models = ListModelsDetailed(ctx, freeOnly, cfg);
        if (!models) return base::Fail(models.error());
        std::vector<provider::CatalogModel> out;
        // Prices are not carried over; the catalogue entry gets the Free flag that was worked out
        // from them.
        for (const auto& om : *models) {
          out.push_back(provider::CatalogModel{.ID = om.ID,
                                               .Free = om.Free,
                                               .ReasoningLevels = om.ReasoningLevels,
                                               .DefaultReasoning = om.DefaultReasoning,
                                               .ContextWindow = om.ContextWindow,
                                               .Reasoning = om.Reasoning,
                                               .CapabilityKnown = om.CapabilityKnown});
        }
        return out;
      });
}

// ---- URLs ----

bool hasVersionSuffix(std::string_view u) {
  auto slash = u.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view last = u.substr(slash + 1);
  if (last.size() < 2 || last[0] != 'v') return false;
  for (char c : last.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string normalizeURL(std::string_view u) {
  if (u.ends_with('/')) u.remove_suffix(1);
  if (u.empty() || hasVersionSuffix(u)) return std::string(u);
  return std::string(u) + "/v1";
}

// ---- request building ----

base::Json formatMessages(const std::vector<Message>& messages) {
  base::Json out = base::Json::array();
  for (const auto& m : messages) {
    if (m.Role == kRoleSystem) {
      out.push_back(base::Json{{"role", "system"}, {"content", m.Content}});
    } else if (m.Role == kRoleUser) {
      // With no parts the plain Content is sent. Once there are parts, Content is left out, so
      // text that matters must be among them.
      if (!m.Parts || m.Parts->empty()) {
        out.push_back(base::Json{{"role", "user"}, {"content", m.Content}});
        continue;
      }
      base::Json parts = base::Json::array();
      for (const auto& p : *m.Parts) {
        if (p.Type == kPartText) {
          parts.push_back(TextPart(p.Text));
        } else if (p.Type == kPartImageURL) {
          parts.push_back(ImagePart(p.ImageURL));
        } else if (p.Type == kPartImageBase64) {
          // For this part type ImageURL holds the encoded bytes and not an address: media type
          // "image/png" with "AAAA" becomes "data:image/png;base64,AAAA".
          parts.push_back(ImagePart(fmt::format("data:{};base64,{}", p.MediaType, p.ImageURL)));
        }
      }
      out.push_back(base::Json{{"role", "user"}, {"content", std::move(parts)}});
    } else if (m.Role == kRoleAssistant) {
      base::Json msg{{"role", "assistant"}, {"content", m.Content}};
      // The key is left out when there are no calls, so no empty tool_calls list is sent.
      if (m.ToolCalls && !m.ToolCalls->empty()) {
        base::Json calls = base::Json::array();
        for (const auto& tc : *m.ToolCalls) {
          calls.push_back(
              base::Json{{"id", tc.ID},
                         {"type", "function"},
                         {"function", base::Json{{"name", tc.Name}, {"arguments", tc.Args}}}});
        }
        msg["tool_calls"] = std::move(calls);
      }
      out.push_back(std::move(msg));
    } else if (m.Role == kRoleTool) {
      // ToolCallID ties the result to the id sent in an earlier assistant message's tool_calls;
      // the protocol rejects a result whose id matches no call.
      out.push_back(base::Json{{"role", "tool"},
                               {"tool_call_id", m.ToolCallID},
                               {"content", base::Json::array({TextPart(m.Content)})}});
    }
    // Other roles ("developer" and the like) have no place in this interface.
  }
  return out;
}

// Rebuilds each schema from two of its keys, "properties" and "required", under a fixed type
// "object"; other top-level keys of Parameters do not reach the service. A key the tool lacks is
// sent as null, and entries of "required" that are not strings are dropped.
base::Json formatTools(const std::vector<ToolDef>& tools) {
  base::Json out = base::Json::array();
  for (const auto& t : tools) {
    base::Json properties = nullptr;
    base::Json required = nullptr;
    if (t.Parameters.is_object()) {
      if (auto it = t.Parameters.find("properties"); it != t.Parameters.end()) {
        // Sorted keys make the same tool serialize to the same text whatever order its properties
        // were built in.
        properties = base::SortKeys(*it);
      }
      if (auto it = t.Parameters.find("required"); it != t.Parameters.end() && it->is_array()) {
        required = base::Json::array();
        for (const auto& r : *it) {
          if (r.is_string()) required.push_back(r);
        }
      }
    }
    base::Json params{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", std::move(required)}};
    out.push_back(base::Json{{"type", "function"},
                             {"function", base::Json{{"name", t.Name},
                                                     {"description", t.Description},
                                                     {"parameters", std::move(params)}}}});
  }
  return out;
}

// ---- errors ----

base::Error mapError(const base::Error& err) {
  return base::Wrap(err, "inference error");
}

// Consumes the response: a streaming body is read here and its stream released, so the caller must
// not read it afterwards. If reading fails, the error still carries the status and its standard
// reason, such as "500 Internal Server Error".
base::Error mapResponseError(base::Response& resp) {
  int status = resp.status;
  std::string reason(base::StatusReason(status));
  base::Result<std::string> body = resp.body;
  if (resp.stream) {
    body = base::ReadAll(*resp.stream, kMaxErrorBody);
    resp.stream.reset();  // closed in every case
  }
  if (!body) return base::Error::Http(status, fmt::format("{} {}", status, reason));
  std::string text = ServiceMessage(*body).value_or(*body);
  // This failure is recognised by its wording, compared in lower case, and gets a prefix of its
  // own in place of the status line. The HTTP status stays attached, so a 400 still stops the
  // retry loop in runStream.
  if (base::AsciiLower(text).find("maximum context length") != std::string::npos) {
    return base::Error::Http(status, "context window exceeded: " + text);
  }
  return base::Error::Http(status, fmt::format("{} {}: {}", status, reason, text));
}

// ---- the adapter ----

base::Result<std::shared_ptr<OpenAI>> OpenAI::New(const Config& cfg, Options opts) {
  std::shared_ptr<OpenAI> adapter(new OpenAI(cfg, opts));
  auto cell = adapter->profile_;
  if (!opts.discoverContext) {
    cell->MarkDone();
    return adapter;
  }
  DiscoveryTarget target{adapter->httpClient_, adapter->baseURL_, cfg.APIKey, cfg.ModelID};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  adapter->stopDiscovery_ = cancel;
  // The thread gets the cell, a target and a context, but no reference to the adapter. Holding a
  // shared_ptr to it would keep it alive, and the last release could then happen on this very
  // thread, making the destructor join itself.
  adapter->discovery_ = std::thread([cell, target = std::move(target), ctx = ctx] {
    try {
      // The timeout context derives from ctx, so the lookup ends after ten seconds or as soon as
      // the destructor cancels, whichever comes first.
      auto [limited, stop] = base::WithTimeout(ctx, std::chrono::seconds(10));
      std::string source;
      int64_t window = discoverContextWindow(limited, target, source);
      // A window of 0 means nothing was found, and the static profile with its own source stays.
      if (window > 0) cell->Store(window, source);
      stop();
    } catch (const std::exception& e) {
      base::LogError("context discovery failed", {{"error", e.what()}});
    }
    // Comes after the store and also runs after a caught exception, so a woken waiter finds the
    // final profile and is not left hanging.
    cell->MarkDone();
  });
  return adapter;
}

OpenAI::OpenAI(const Config& cfg, Options opts)
    : cfg_(cfg),
      modelID_(cfg.ModelID),
      clock_(opts.clock ? opts.clock : &base::RealClock()),
      profile_(std::make_shared<ProfileCell>()) {
  baseURL_ = normalizeURL(cfg.BaseURL);
  // Has to precede the key lookup and the client setup below, as both use baseURL_.
  if (baseURL_.empty()) baseURL_ = PublicBaseURL();

  base::HttpOptions http;
  // Zero means the default of 300 seconds. A positive value is rounded up to whole milliseconds,
  // so a fraction of one becomes 1 ms and not 0.
  if (cfg.HTTPTimeout.count() == 0) {
    http.timeout = std::chrono::seconds(300);
  } else if (cfg.HTTPTimeout.count() > 0) {
    http.timeout = std::max(std::chrono::milliseconds(1),
                            std::chrono::ceil<std::chrono::milliseconds>(cfg.HTTPTimeout));
  }  // negative: no limit at all
  http.userAgent = "lumect";
  InstallGzipTransport(http, cfg);
  httpClient_ = base::HttpClient(std::move(http));

  // A service's own variable names a key for that service only: another service behind the
  // same interface must not receive it.
  apiKey_ = cfg.APIKey;
  // A configured key wins; the environment is read only when there is none and the address belongs
  // to a service with its own variable.
  if (const char* var = serviceKeyVariable(); apiKey_.empty() && var) apiKey_ = Env(var);

  ClientOptions co;
  co.baseURL = baseURL_;
  co.apiKey = apiKey_;
  co.http = httpClient_;
  co.clock = clock_;
  if (auto org = Env("OPENAI_ORG_ID"); !org.empty())
    co.extraHeaders.Set("OpenAI-Organization", org);
  if (auto project = Env("OPENAI_PROJECT_ID"); !project.empty()) {
    co.extraHeaders.Set("OpenAI-Project", project);
  }
  client_ = std::make_unique<ChatClient>(std::move(co));

  // Installs the static profile before New can start the thread, which gives ProfileCell::Store
  // something to derive from.
  profile_->current.store(std::make_shared<const provider::ModelProfile>(
      ResolveModelProfile("openai", baseURL_, modelID_)));
}

// Cancelling first keeps the join short; otherwise dropping the adapter could wait for the
// lookup's timeout. The join itself is required, since destroying a joinable std::thread
// terminates the process. Both members stay empty when discovery is off.
OpenAI::~OpenAI() {
  if (stopDiscovery_) stopDiscovery_();
  if (discovery_.joinable()) discovery_.join();
}

// Returns a copy, so the caller has a snapshot that later discovery does not change. Two calls may
// differ if the thread stores a window in between.
provider::ModelProfile OpenAI::ModelProfile() const {
  if (auto p = profile_->current.load()) return *p;
  return ResolveModelProfile("openai", baseURL_, modelID_);
}

int64_t OpenAI::MaxContextTokens() const {
  return ModelProfile().ContextWindow;
}

// Blocks until MarkDone has run and returns at once if it already has. It reports no outcome;
// whether a window was found shows in the profile's sources.
void OpenAI::WaitForDiscovery() const {
  std::unique_lock lock(profile_->mu);
  profile_->cv.wait(lock, [&] { return profile_->done; });
}

// Starts from a copy of ExtraBody, leaving the configuration untouched. When EnableThinking is
// set, its value goes under two names in chat_template_kwargs, but a name the user already gave is
// kept: false combined with {"thinking":true} gives {"thinking":true,"enable_thinking":false}. A
// chat_template_kwargs that is not an object is replaced.
base::Json OpenAI::extraFields() const {
  std::map<std::string, base::Json> extra = cfg_.ExtraBody;
  if (cfg_.EnableThinking) {
    base::Json kwargs = base::Json::object();
    if (auto it = extra.find("chat_template_kwargs"); it != extra.end() && it->second.is_object()) {
      kwargs = it->second;
    }
    if (!kwargs.contains("enable_thinking")) kwargs["enable_thinking"] = *cfg_.EnableThinking;
    if (!kwargs.contains("thinking")) kwargs["thinking"] = *cfg_.EnableThinking;
    extra["chat_template_kwargs"] = std::move(kwargs);
  }
  return base::ToJson(extra);  // a free map: keys sorted at every depth
}

base::Json OpenAI::completionParams(base::Json messages, base::Json tools) const {
  base::Json body = base::Json::object();
  body["messages"] = std::move(messages);
  body["model"] = modelID_;
  if (cfg_.MaxTokens) body["max_completion_tokens"] = *cfg_.MaxTokens;
  if (cfg_.Temperature) body["temperature"] = *cfg_.Temperature;
  if (cfg_.TopP) body["top_p"] = *cfg_.TopP;
  if (!cfg_.EnableMultiTools) body["parallel_tool_calls"] = false;
  body["tools"] = tools.is_array() ? std::move(tools) : base::Json::array();
  base::Json extra = extraFields();
  // Merged last, so an ExtraBody entry replaces a field of the same name set above: a temperature
  // given there beats cfg_.Temperature.
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

// Nothing is sent here; the request runs when the returned stream is consumed. The closure owns
// the messages and tools and keeps the adapter alive through shared_from_this, which requires the
// adapter to be held by a shared_ptr, as New does.
EventStream OpenAI::StreamInference(const base::Context& ctx, std::vector<Message> messages,
                                    std::vector<ToolDef> tools) {
  return EventStream([self = shared_from_this(), ctx, messages = std::move(messages),
                      tools = std::move(tools)](const StreamYield& yield) {
    self->runStream(ctx, messages, tools, yield);
  });
}

// Compares whole normalized URLs, so the same host with a different path gets no variable and null
// comes back. Needs baseURL_ to be final.
const char* OpenAI::serviceKeyVariable() const {
  if (baseURL_ == PublicBaseURL()) return "OPENAI_API_KEY";
  if (baseURL_ == normalizeURL(endpoints::kOpenRouter)) return "OPENROUTER_API_KEY";
  return nullptr;
}

std::optional<base::Error> OpenAI::missingKey() const {
  // A plain-HTTP server (one on this machine or the local network) may take requests without a
  // key; a hosted one refuses them, so asking it only costs the user a round of retries.
  if (!apiKey_.empty() || !baseURL_.starts_with("https://")) return std::nullopt;
  // For the public service under its default name the text reads "no API key for provider openai:
  // set OPENAI_API_KEY or LUMECT_API_KEY or run /configure"; a service without its own variable
  // names LUMECT_API_KEY alone.
  const std::string name = cfg_.EffectiveName().empty() ? "openai" : cfg_.EffectiveName();
  const char* own = serviceKeyVariable();
  const std::string vars =
      own ? fmt::format("{} or LUMECT_API_KEY", own) : std::string("LUMECT_API_KEY");
  // As the service would answer: a refused credential, which no retry mends.
  return base::Error::Http(
      401, fmt::format("no API key for provider {}: set {} or run /configure", name, vars));
}

// Yields the start event once, before the first attempt, and at most one error, the last, after
// the loop; failures that a later attempt makes good stay hidden. A missing key is reported
// without a start event.
void OpenAI::runStream(const base::Context& ctx, const std::vector<Message>& messages,
                       const std::vector<ToolDef>& tools, const StreamYield& yield) const {
  if (auto err = missingKey()) {
    yield(base::Fail(std::move(*err)));
    return;
  }
  // One body for every attempt.
  base::Json body = completionParams(formatMessages(messages), formatTools(tools));
  // Set after the extra fields are merged, so ExtraBody cannot turn off streaming, which doStream
  // depends on.
  body["stream"] = true;
  body["stream_options"] = base::Json{{"include_usage", true}};
  std::string text = base::Marshal(body);

  StreamEvent start{.Type = KindInferenceStart};
  start.Inference = InferenceEvent{.ModelID = modelID_, .IsStart = true};
  if (!yield(std::move(start))) return;

  // A negative setting counts as 0: the request is still made, three times at most.
  int attempts = cfg_.MaxRetries <= 0 ? 3 : cfg_.MaxRetries;
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::optional<base::Error> err;
    // False means the consumer wants no more, so the run ends without yielding an error.
    if (!doStream(ctx, text, yield, err)) return;
    if (!err) {
      last.reset();
      break;
    }
    last = std::move(err);
    int status = last->HttpStatus();
    // A 4xx answer would be the same for the same body, so a 400 or 401 ends the loop at once; 429
    // depends on timing and is tried again, as are 5xx answers.
    if (status >= 400 && status <= 499 && status != 429) break;
    if (client_->localRefusal(*last)) break;
  }
  if (last) yield(base::Fail(std::move(*last)));
}

// Makes one attempt and has three outcomes: false when the consumer stopped, true with err set
// when the attempt failed, and true with err empty when the answer is complete. Errors go to the
// caller through err and not to yield, because runStream decides whether to try again.
bool OpenAI::doStream(const base::Context& ctx, const std::string& body, const StreamYield& yield,
                      std::optional<base::Error>& err) const {
  // Zero selects 3 and a negative value turns these retries off. They are spent inside Post, apart
  // from the attempts counted in runStream.
  int transient = cfg_.MaxRetriesTransient == 0 ? 3 : std::max(0, cfg_.MaxRetriesTransient);
  auto started = clock_->Now();
  auto resp = client_->Post(ctx, "chat/completions", body, /*streaming=*/true, transient);
  if (!resp) {
    err = mapError(resp.error());
    return true;
  }
  if (resp->status < 200 || resp->status >= 300) {
    err = mapResponseError(*resp);
    return true;
  }
  if (!resp->stream) {
    err = mapError(base::Error("no response body"));
    return true;
  }

  // Created anew for each attempt, so partial state from a broken stream does not leak into the
  // next one. Reasoning counts as disabled only on an explicit false; an unset option does not
  // disable it.
  ChunkHandler handler(
      {.reasoningDisabled = cfg_.EnableThinking.has_value() && !*cfg_.EnableThinking,
       .modelID = modelID_,
       .baseURL = baseURL_});
  base::SseReader reader(*resp->stream);
  base::SseEvent ev;
  bool done = false;
  for (;;) {
    auto more = reader.Next(ev);
    if (!more) {
      err = mapError(more.error());
      return true;
    }
    // The body ended without the end marker. That is accepted below if a finish reason was seen,
    // since some services close the stream without sending [DONE].
    if (!*more) break;
    if (ev.data == "[DONE]") {
      done = true;
      break;
    }
    if (ev.data.empty()) continue;
    auto handled = handler.HandleData(ev.data, yield);
    if (!handled) {
      err = mapError(handled.error());
      return true;
    }
    if (!*handled) return false;
  }
  // Releases the response before the closing events are yielded, so a slow consumer does not hold
  // it open. The reader was built on this stream and must not be used after this.
  resp->stream.reset();
  // A body that stops before the service closed the answer (no finish reason, no end marker) was
  // cut off on the way: what arrived is not the answer, and another attempt may get it whole.
  if (!done && !handler.SawFinishReason()) {
    err = mapError(base::Error("stream ended before completion"));
    return true;
  }
  // The duration runs from before Post, so it includes the retries made there.
  return handler.Finish(clock_->Now() - started, yield);
}

// Applies ExtraBody and the thinking options but not the configured MaxTokens, Temperature or
// TopP; the limit is the caller's maxTokens, and zero or less sends none. Failures come back as
// errors without the attempt loop of runStream, so the retries inside Post are the only ones.
base::Result<std::string> OpenAI::Summarize(const base::Context& ctx, const std::string& text,
                                            int64_t maxTokens) {
  base::Json body = base::Json::object();
  body["messages"] = base::Json::array({base::Json{{"role", "user"}, {"content", text}}});
  body["model"] = modelID_;
  if (maxTokens > 0) body["max_completion_tokens"] = maxTokens;
  base::Json extra = extraFields();
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();

  if (auto err = missingKey()) return base::Fail(std::move(*err));
  auto resp = client_->Post(ctx, "chat/completions", base::Marshal(body), /*streaming=*/false,
                            ChatClient::kDefaultMaxRetries);
  if (!resp) return base::Fail(mapError(resp.error()));
  if (resp->status < 200 || resp->status >= 300) return base::Fail(mapResponseError(*resp));
  base::Result<std::string> raw = resp->body;
  // The body may arrive complete or as a stream still to be read; both end up in raw, and a read
  // failure is handled once below.
  if (resp->stream) raw = base::ReadAll(*resp->stream, kMaxCompletionBody);
  if (!raw) return base::Fail(mapError(raw.error()));
  auto parsed = base::Parse(*raw);
  if (!parsed) {
    return base::Fail(
        mapError(base::Wrap(std::move(parsed.error()), "decode completion response")));
  }
  const base::Json* choices = nullptr;
  if (parsed->is_object()) {
    if (auto it = parsed->find("choices"); it != parsed->end() && it->is_array()) choices = &*it;
  }
  // An absent or empty "choices" is an error, but a first choice without text is not:
  // {"choices":[]} fails, while {"choices":[{"message":{"content":null}}]} returns an empty
  // string. Callers must therefore be ready for an empty summary.
  if (choices == nullptr || choices->empty()) {
    return base::Fail(base::Error("no choices in completion response"));
  }
  const base::Json& choice = (*choices)[0];
  if (!choice.is_object()) return std::string();
  auto msg = choice.find("message");
  if (msg == choice.end() || !msg->is_object()) return std::string();
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_string()) return std::string();
  return content->get<std::string>();
}

}  // namespace lumect::provider::openai
