/*
 * Stores times in JSON records as RFC 3339 text and reads them back, handing bad values to the
 * Decoder as errors under the field's key.
 */
#include "base/json_time.h"

#include <string>

namespace lumect::base {

void PutTime(Json& j, std::string_view key, const Time& t) {
  Put(j, key, FormatRFC3339Nano(t));
}

void PutTime(Json& j, std::string_view key, const std::optional<Time>& t) {
  // An empty optional writes no key at all, not null.
  if (t) PutTime(j, key, *t);
}

void GetTime(Decoder& d, std::string_view key, Time& out) {
  const Json* v = d.Find(key);
  // Absent or null leaves the caller's value untouched.
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    d.AddError(Wrap(json_internal::TypeError("string", *v), std::string(key)));
    return;
  }
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    d.AddError(Wrap(t.error(), std::string(key)));
    return;
  }
  out = *t;
}

void GetTime(Decoder& d, std::string_view key, std::optional<Time>& out) {
  const Json* v = d.Find(key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  Time t;
  GetTime(d, key, t);
  out = t;
}

}  // namespace lumect::base
