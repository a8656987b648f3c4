/*
 * Recognises the service's URLs by host, builds the path of its credentials file and extracts a
 * token from that file's text. Reading the file is left to the caller.
 */
#include "provider/kelpmoor.h"

#include "base/json.h"
#include "provider/endpoints.h"
#include "provider/model_metadata.h"

namespace lumect::provider {
namespace {

struct KelpmoorCredential {
  std::string token;
};

base::Status from_json(const base::Json& j, KelpmoorCredential& c) {
  base::Decoder d(j);
  d.Get("token", c.token);
  return d.Finish();
}

}  // namespace

bool IsKelpmoorURL(std::string_view baseURL) {
  return NormalizeEndpoint(baseURL).IsDomain(endpoints::kKelpmoorDomain);
}

std::string KelpmoorCredentialsPath(std::string_view configRoot) {
  if (configRoot.empty()) return {};
  std::string path(configRoot);
  // Roots "/x" and "/x/" both give "/x/kelpmoor/credentials.json".
  if (!path.ends_with("/")) path += '/';
  path += endpoints::kKelpmoorCredentialsDir;
  path += '/';
  path += endpoints::kKelpmoorCredentialsFile;
  return path;
}

std::optional<std::string> KelpmoorTokenFromCredentials(std::string_view text) {
  std::vector<KelpmoorCredential> creds;
  // One decoding error rejects the whole list, even if an earlier record held a token.
  if (!base::Unmarshal(text, creds)) return std::nullopt;
  for (const auto& c : creds) {
    if (!c.token.empty()) return c.token;
  }
  return std::nullopt;
}

}  // namespace lumect::provider
