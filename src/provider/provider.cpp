#include "provider/provider.h"

namespace lumect::provider {
namespace {

// The private key under which the prompt-cache key travels.
const base::ContextKey<std::string> kPromptCacheKey;

}  // namespace

base::Context WithPromptCacheKey(const base::Context& ctx, std::string key) {
  return base::WithValue(ctx, kPromptCacheKey, std::move(key));
}

std::string PromptCacheKey(const base::Context& ctx) {
  const std::string* key = ctx.Value(kPromptCacheKey);
  return key ? *key : std::string();
}

bool IsFileMutation(std::string_view toolName) {
  return toolName == "write_file" || toolName == "edit_file";
}

}  // namespace lumect::provider
