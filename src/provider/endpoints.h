// Where the hosted services live. Every host name that the provider layer knows is kept here, so a
// deployment that moves a service changes one table and nothing else.
#pragma once

#include <array>
#include <string_view>

namespace lumect::provider::endpoints {

// Base URLs of the hosted presets. Paths, ports and schemes are part of each preset's contract;
// the adapters add their own version suffix and endpoint paths.
inline constexpr std::string_view kCodexBackend = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kDeepSeek = "https://api.deepseek.com";
inline constexpr std::string_view kDashScope = "https://dashscope.aliyuncs.com/compatible-mode";
inline constexpr std::string_view kMiniMax = "https://api.minimax.io";
inline constexpr std::string_view kGLM = "https://open.bigmodel.cn/api/paas";
inline constexpr std::string_view kArkBeijing = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr std::string_view kMiMo = "https://api.xiaomimimo.com";
inline constexpr std::string_view kOpenAI = "https://api.openai.com";
inline constexpr std::string_view kOpenRouter = "https://openrouter.ai/api/v1";

// Model servers on this machine, plain HTTP.
inline constexpr std::string_view kLocalVLLM = "http://localhost:8000";
inline constexpr std::string_view kLocalSGLang = "http://localhost:30000";
inline constexpr std::string_view kLocalOllama = "http://localhost:11434";

// The kelpmoor hosting service. A base URL belongs to it when its host is the domain or one of
// its sub-domains; its catalogue's native targets live on sub-domains.
inline constexpr std::string_view kKelpmoorDomain = "kelpmoor.ai";
// The runtime availability list, on the service's private administrative host (no key is sent).
inline constexpr std::string_view kKelpmoorAdminBase = "http://models-admin.kelpmoor.internal";
// The service's own long-context family: these ids (compared lower-cased) have a window of
// 1,048,576 tokens on the kelpmoor domain.
inline constexpr std::array<std::string_view, 2> kKelpmoorLongContextModels = {
    "kelp-lc-1m",
    "kelp-lc-1m-reasoning",
};
// The credentials file, relative to the user configuration root (XDG_CONFIG_HOME or ~/.config).
inline constexpr std::string_view kKelpmoorCredentialsDir = "kelpmoor";
inline constexpr std::string_view kKelpmoorCredentialsFile = "credentials.json";

}  // namespace lumect::provider::endpoints
