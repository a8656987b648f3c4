// Times in JSON records: RFC 3339 text with the fraction trimmed (the zero time as
// "0001-01-01T00:00:00Z"), the form every stored record uses.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"

namespace lumect::base {

void PutTime(Json& j, std::string_view key, const Time& t);
// Writes nothing when absent.
void PutTime(Json& j, std::string_view key, const std::optional<Time>& t);
// Missing or null keeps the field; a non-text or unparsable value is a decode error.
void GetTime(Decoder& d, std::string_view key, Time& out);
// As above; null resets the field.
void GetTime(Decoder& d, std::string_view key, std::optional<Time>& out);

}  // namespace lumect::base
