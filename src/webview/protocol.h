// The messages between the page's runtime module and the native side, the same in the window
// and over the bridge.
//
// Page to native: {"id":7,"method":"Echo","args":["hi"]} calls a bound method;
// {"id":8,"runtime":"ClipboardSetText","args":["text"]} asks for a runtime facility.
// Native to page: {"id":7,"result":"hi"} or {"id":7,"error":"text"} answers a call;
// {"event":"name","data":value} is a pushed event; {"drop":{"x":1,"y":2,"paths":["/a"]}} is a
// file drop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace lumect::webview {

struct Request {
  std::int64_t id = 0;
  std::string method;   // a bound method, or
  std::string runtime;  // a runtime facility
  base::Json args = base::Json::array();
};

base::Result<Request> ParseRequest(std::string_view text);

std::string EncodeReply(std::int64_t id, const base::Result<base::Json>& result);
std::string EncodeEvent(std::string_view name, const base::Json& value);
std::string EncodeDrop(int x, int y, const std::vector<std::string>& paths);

// Absolute local paths from a text/uri-list: file URIs only, comments and blank lines skipped,
// percent-escapes decoded.
std::vector<std::string> PathsFromUriList(std::string_view uriList);

// Refuses what the platform opener must never get: empty text, a leading "-" (it would be read
// as an option), control characters, and anything but an http, https or mailto address.
base::Status CheckOpenableURL(std::string_view url);

}  // namespace lumect::webview
