// A URL parsed by libcurl's URL interface, the one parser every package uses for URLs.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace lumect::base {

// One parsed URL, freed with the value.
class Url {
 public:
  Url();
  ~Url();
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // Sets (or, against the URL already set, resolves) text; flags are curl's CURLU_* flags. The
  // error text on failure.
  std::optional<std::string> Set(const std::string& text, unsigned flags = 0);
  // One part of the URL; empty when it has none.
  std::string Part(CURLUPart part, unsigned flags = 0) const;
  bool Has(CURLUPart part) const;
  // Replaces one part; a value the part cannot take leaves it as it was.
  void SetPart(CURLUPart part, const std::string& value, unsigned flags = 0);

 private:
  CURLU* h_;
};

}  // namespace lumect::base
