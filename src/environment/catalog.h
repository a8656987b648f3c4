// Remote model catalogues: a JSON document on a web server that lists model providers and their
// models, turned into provider settings, one entry per model, keyed "<provider>::<model id>".
//
// A CatalogLoader keeps the last good catalogue of one address, says when the next fetch is due,
// and after a failure backs off (1, 2, 4, ... seconds, at most 60) without losing the last good
// entries. At most one request per loader is in flight; callers that waited for it look again
// instead of fetching twice. Entries handed out are always copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "provider/config.h"

namespace lumect::environment {

using CatalogEntries = std::map<std::string, provider::Config>;

inline constexpr size_t kMaxCatalogBytes = 16u << 20;  // 16 MiB
inline constexpr std::chrono::hours kDefaultCatalogInterval{1};

// An absolute http or https address with a host and without user information, in normalised
// form (scheme and host in lower case); else "invalid model catalog URL %q".
base::Result<std::string> validateCatalogURL(std::string_view text);
// One hour for an empty or blank text; else a positive duration ("30m", "1h30m"), exactly as
// given; else "invalid catalog refresh interval %q".
base::Result<std::chrono::nanoseconds> parseCatalogInterval(std::string_view text);
// The entries of a catalogue document (see the .cpp for the format).
base::Result<CatalogEntries> decodeModelCatalog(std::string_view data);
// An independent copy of every entry.
CatalogEntries cloneCatalog(const CatalogEntries& entries);

class CatalogLoader {
 public:
  // A client with an overall time-out of 15 seconds and the real clock.
  CatalogLoader();
  CatalogLoader(base::HttpClient client, base::Clock& clock);
  CatalogLoader(const CatalogLoader&) = delete;
  CatalogLoader& operator=(const CatalogLoader&) = delete;

  // Whether a fetch of the address is due now; an interval of zero or less is one hour.
  bool Due(const std::string& url, std::chrono::nanoseconds interval) const;
  // The entries for the address, fetched first when due. An error comes with the best entries
  // available (the cached ones of that address, else none); during a back-off the cached entries
  // or none come back without an error or a request.
  std::pair<CatalogEntries, std::optional<base::Error>> Load(const base::Context& ctx,
                                                             const std::string& url,
                                                             std::chrono::nanoseconds interval);
  // When the next fetch of the address is due; the zero time for an empty address.
  base::TimePoint nextAttempt(const std::string& url, std::chrono::nanoseconds interval) const;

 private:
  bool dueLocked(const std::string& url, std::chrono::nanoseconds interval) const;
  base::Result<CatalogEntries> fetch(const base::Context& ctx, const std::string& url);
  std::pair<CatalogEntries, std::optional<base::Error>> cachedAfterError(const std::string& url,
                                                                         base::Error err);
  CatalogEntries cachedFor(const std::string& url) const;

  base::HttpClient client;
  base::Clock& clock_;
  std::mutex loadMu;  // one fetch at a time
  mutable std::mutex mu;
  std::string url;
  CatalogEntries data;
  bool cached_ = false;
  base::TimePoint fetchedAt{};
  std::string retryURL;
  base::TimePoint retryAt{};
  std::uint64_t failures = 0;
};

}  // namespace lumect::environment
