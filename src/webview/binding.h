// The bound object: the table of methods the page may call by name, with JSON arguments and a JSON
// result. The window and the loopback bridge both dispatch the page's calls through it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace lumect::webview {

// A bound method: the call's arguments (a JSON array, in the page's order) to its result. A
// failure reaches the page as the error's text.
using Method = std::function<base::Result<base::Json>(const base::Json& args)>;

class Binding {
 public:
  // Adds or replaces a method. Names are what the page writes after "App.": letters, digits and
  // underscores, not starting with a digit.
  void Register(std::string name, Method method);
  bool Has(std::string_view name) const;
  // Runs a method on the calling thread. An unknown name, arguments that are not an array and an
  // exception that escapes the method are errors with a text of their own.
  base::Result<base::Json> Call(std::string_view name, const base::Json& args) const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

// Whether a name can be bound (and so be called by the page).
bool ValidMethodName(std::string_view name);

}  // namespace lumect::webview
