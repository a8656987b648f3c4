/*
 * Converts message ids between JSON and Id, and reduces an id to the signed integer that answers
 * are matched with. IdFromJson picks the kind that holds the value exactly, trying the signed
 * integer first, and IdToJson writes the value back by that kind. kind_ decides which member
 * counts; the others keep their defaults.
 */
#include "jsonrpc/message.h"

#include <cmath>
#include <limits>

#include "base/json.h"

namespace lumect::jsonrpc {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

Id Id::Unsigned(std::uint64_t n) {
  Id id;
  id.kind_ = Kind::Unsigned;
  id.unsigned_ = n;
  return id;
}

Id Id::Float(double d) {
  Id id;
  id.kind_ = Kind::Float;
  id.float_ = d;
  return id;
}

std::optional<std::int64_t> Id::Integer() const {
  switch (kind_) {
    case Kind::Integer:
      return integer_;
    case Kind::Unsigned:
      // kMax is cast up so that the comparison is unsigned: 2^63 gives kMax instead of wrapping to
      // a negative number.
      return unsigned_ > static_cast<std::uint64_t>(kMax) ? kMax
                                                          : static_cast<std::int64_t>(unsigned_);
    case Kind::Float: {
      double d = std::trunc(float_);
      // NaN would pass both range checks below, and casting it to an integer is undefined.
      if (std::isnan(d)) return 0;
      // The literal is 2^63. kMax itself has no exact double, so the bound is the first value that
      // no longer fits.
      if (d >= 9.2233720368547758e18) return kMax;
      if (d <= -9.2233720368547758e18) return kMin;
      return static_cast<std::int64_t>(d);
    }
    case Kind::None:
    case Kind::String:
      break;
  }
  return std::nullopt;
}

std::string Id::ToString() const {
  return base::Marshal(IdToJson(*this));
}

std::optional<Id> IdFromJson(const Json& value) {
  if (value.is_null()) return Id();
  if (value.is_string()) return Id(value.get<std::string>());
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // Small numbers become Integer because operator== also compares kinds: 7 read from JSON must
    // equal Id(7).
    if (u <= static_cast<std::uint64_t>(kMax)) return Id(static_cast<std::int64_t>(u));
    return Id::Unsigned(u);
  }
  // is_number_integer is also true for unsigned values, so the unsigned test has to come first.
  if (value.is_number_integer()) return Id(value.get<std::int64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 3.0 is the integer 3: some peers write every number as a float.
    if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      return Id(static_cast<std::int64_t>(d));
    }
    return Id::Float(d);
  }
  return std::nullopt;
}

Json IdToJson(const Id& id) {
  switch (id.kind_) {
    case Id::Kind::Integer:
      return id.integer_;
    case Id::Kind::Unsigned:
      return id.unsigned_;
    case Id::Kind::Float:
      return id.float_;
    case Id::Kind::String:
      return id.string_;
    case Id::Kind::None:
      break;
  }
  return nullptr;
}

}  // namespace lumect::jsonrpc
