// The values of JSON-RPC 2.0 messages that a connection hands to its users: ids, error objects,
// answers to calls and incoming requests. Parameters and results are JSON; only the connection's
// source needs the whole JSON library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace lumect::jsonrpc {

using Json = nlohmann::ordered_json;  // the same type as base::Json

// The error codes of JSON-RPC 2.0.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A message id as the peer wrote it: an integer, a string, another number (kept so that an answer
// carries it back unchanged), or none (absent or null).
class Id {
 public:
  Id() = default;
  Id(std::int64_t n) : kind_(Kind::Integer), integer_(n) {}
  explicit Id(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
  static Id Unsigned(std::uint64_t n);
  static Id Float(double d);

  bool IsNull() const { return kind_ == Kind::None; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsInteger() const { return kind_ == Kind::Integer; }
  // The integer an answer is matched with: an integer as it is; another number with its fraction
  // cut off toward zero, clamped to the 64-bit range (NaN gives 0); none for text and no id.
  std::optional<std::int64_t> Integer() const;
  // The text of a string id; empty for others.
  const std::string& String() const { return string_; }

  // The id as JSON text, for logs.
  std::string ToString() const;
  bool operator==(const Id&) const = default;

 private:
  enum class Kind { None, Integer, Unsigned, Float, String };
  friend Json IdToJson(const Id& id);

  Kind kind_ = Kind::None;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  std::string string_;
};

// The id a JSON value stands for; none for a value that cannot be an id (true, an object, a
// list). Null gives the empty id.
std::optional<Id> IdFromJson(const Json& value);
Json IdToJson(const Id& id);

// The error member of an answer.
struct ErrorObject {
  std::int64_t code = 0;
  std::string message;
  // The raw JSON of data; empty when there is none.
  std::string data;
};

// The peer's answer to a call.
struct Response {
  // The raw JSON of the result ("null" when the answer has none, as one with an error).
  std::string result = "null";
  std::optional<ErrorObject> error;
};

// A request (with an id) or a notification (without one) from the peer. params refers into the
// message being handled: copy what must outlive the handler.
struct Request {
  Id id;
  std::string method;
  const Json& params;  // null when absent
};

}  // namespace lumect::jsonrpc
