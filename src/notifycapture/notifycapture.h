// Lets automated checks observe notifications without showing them: when
// LUMECT_VERIFY_NOTIFICATIONS names a file, each notification is appended to it as one JSON line
// ({"Kind":…,"Title":…,"Body":…}) instead of being shown.
#pragma once

#include <string_view>

namespace lumect::notifycapture {

inline constexpr const char* kEnvVar = "LUMECT_VERIFY_NOTIFICATIONS";

// Whether capture is on (the variable is not empty).
bool Enabled();

// When capture is off, returns false and does nothing. When it is on, appends the record (the
// file created with mode 0600) and returns true, also when the file cannot be written, so that a
// notification meant to be captured is never shown. Appends are serialised within the process.
bool Record(std::string_view kind, std::string_view title, std::string_view body);

}  // namespace lumect::notifycapture
