/*
 * Wraps one libcurl URL handle, made in the constructor and freed in the destructor; texts that
 * curl hands out are copied and then released with curl_free.
 */
#include "base/url.h"

namespace lumect::base {

Url::Url() : h_(curl_url()) {}

Url::~Url() {
  curl_url_cleanup(h_);
}

std::optional<std::string> Url::Set(const std::string& text, unsigned flags) {
  CURLUcode rc = curl_url_set(h_, CURLUPART_URL, text.c_str(), flags);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

std::string Url::Part(CURLUPart part, unsigned flags) const {
  char* out = nullptr;
  if (curl_url_get(h_, part, &out, flags) != CURLUE_OK || out == nullptr) {
    // curl_free accepts null, so both failure cases can share this path.
    curl_free(out);
    return {};
  }
  std::string s(out);
  curl_free(out);
  return s;
}

// Goes by curl's result code, where Part gives an empty string.
bool Url::Has(CURLUPart part) const {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(h_, part, &out, 0);
  curl_free(out);
  return rc == CURLUE_OK;
}

void Url::SetPart(CURLUPart part, const std::string& value, unsigned flags) {
  (void)curl_url_set(h_, part, value.c_str(), flags);
}

}  // namespace lumect::base
