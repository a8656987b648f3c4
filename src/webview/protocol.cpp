/*
 * Translates between JSON text and the values the native side works with, and checks two kinds of
 * outside input, dropped URI lists and addresses to open. ParseRequest reads a call and
 * EncodeReply answers it under the same id; events and drops carry no id. The functions share no
 * state and can be used in any order.
 */
#include "webview/protocol.h"

#include <limits>
#include <string>

#include "base/quote.h"
#include "base/strings.h"

namespace lumect::webview {

// A string "method" wins over "runtime"; a "method" of another type is passed over, so
// {"id":7,"method":5,"runtime":"Quit"} is a runtime request. Missing or null arguments leave the
// empty list that Request starts with.
base::Result<Request> ParseRequest(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "page message"));
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Failf("page message: not an object");
  Request req;
  auto id = j.find("id");
  if (id == j.end() || !id->is_number_integer()) return base::Failf("page message: no call id");
  req.id = id->get<std::int64_t>();
  auto method = j.find("method");
  auto runtime = j.find("runtime");
  if (method != j.end() && method->is_string()) {
    req.method = method->get<std::string>();
  } else if (runtime != j.end() && runtime->is_string()) {
    req.runtime = runtime->get<std::string>();
  } else {
    return base::Failf("page message: no method");
  }
  auto args = j.find("args");
  if (args != j.end() && !args->is_null()) {
    if (!args->is_array()) return base::Failf("page message: arguments must be a list");
    req.args = *args;
  }
  return req;
}

// Written around the value's own text rather than by building an envelope: a copy of a long
// list into the envelope cost as much as writing it.
std::string EncodeReply(std::int64_t id, const base::Result<base::Json>& result) {
  // A reply has either a result or an error; a null result is still written, as
  // {"id":7,"result":null}.
  std::string out = "{\"id\":" + std::to_string(id);
  if (result) {
    out += ",\"result\":";
    out += base::Marshal(*result);
  } else {
    out += ",\"error\":";
    out += base::MarshalString(result.error().Text());
  }
  out += '}';
  return out;
}

std::string EncodeEvent(std::string_view name, const base::Json& value) {
  std::string out = "{\"event\":" + base::MarshalString(name) + ",\"data\":";
  out += base::Marshal(value);
  out += '}';
  return out;
}

std::string EncodeDrop(int x, int y, const std::vector<std::string>& paths) {
  base::Json drop = base::Json::object();
  drop["x"] = x;
  drop["y"] = y;
  drop["paths"] = paths;
  base::Json j = base::Json::object();
  j["drop"] = std::move(drop);
  return base::Marshal(j);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a file URI ("file:///a%20b" or "file://localhost/a"), or "" when it is not one or
// does not decode to an absolute path without NUL bytes.
std::string FileUriPath(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() ||
      !base::AsciiEqualFold(uri.substr(0, kScheme.size()), kScheme)) {
    return "";
  }
  std::string_view rest = uri.substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return "";  // another machine's file
  rest = rest.substr(slash);
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // %20 becomes 2 * 16 + 0 = 32, a space; skipping 2 here plus the loop's own step passes all
    // three characters. A cut-off escape such as a final %2 rejects the whole URI. Only a literal
    // ? or # ends the path: %23 decodes to # and stays in the name.
    if (c == '%') {
      int hi = i + 1 < rest.size() ? HexValue(rest[i + 1]) : -1;
      int lo = i + 2 < rest.size() ? HexValue(rest[i + 2]) : -1;
      if (hi < 0 || lo < 0) return "";
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '?' || c == '#') {
      break;
    }
    // An escaped %00 would cut the path short wherever it is used as a C string.
    if (c == '\0') return "";
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<std::string> PathsFromUriList(std::string_view uriList) {
  std::vector<std::string> paths;
  for (std::string_view line : base::SplitLines(uriList)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // An entry that is no usable file URI is left out without failing the rest; order and
    // duplicates are kept.
    std::string path = FileUriPath(line);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

base::Status CheckOpenableURL(std::string_view url) {
  if (url.empty()) return base::Failf("no address to open");
  if (url.front() == '-') return base::Failf("refusing to open {}", base::Quote(url));
  // unsigned char keeps UTF-8 bytes from 0x80 up positive; as negative values they would fall
  // under 0x20 and be refused.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f)
      return base::Failf("refusing to open an address with control characters");
  }
  for (std::string_view scheme : {"http://", "https://", "mailto:"}) {
    if (url.size() > scheme.size() && base::AsciiEqualFold(url.substr(0, scheme.size()), scheme)) {
      return base::Ok();
    }
  }
  return base::Failf("refusing to open {}: only web and mail addresses open in the browser",
                     base::Quote(url));
}

}  // namespace lumect::webview
