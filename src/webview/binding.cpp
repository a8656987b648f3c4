/*
 * Keeps the page's callable methods in a map and turns bad calls into error results, whereas
 * Register throws on a bad name. The map has no lock, so registration must not overlap with calls
 * from other threads.
 */
#include "webview/binding.h"

#include <exception>
#include <stdexcept>

#include "base/quote.h"

namespace lumect::webview {

bool ValidMethodName(std::string_view name) {
  // The empty check must come first, as name[0] is read right after it.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

void Binding::Register(std::string name, Method method) {
  if (!ValidMethodName(name)) throw std::invalid_argument("invalid bound method name: " + name);
  methods_[std::move(name)] = std::move(method);
}

bool Binding::Has(std::string_view name) const {
  return methods_.find(name) != methods_.end();
}

base::Result<base::Json> Binding::Call(std::string_view name, const base::Json& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    return base::Failf("unknown method {}", base::Quote(name));
  }
  // Methods can rely on getting a list, but its length and element types are theirs to check.
  if (!args.is_array()) {
    return base::Failf("arguments of {} must be a list", base::Quote(name));
  }
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    // A method that throws must not take the program down with it: the page gets the text.
    return base::Failf("{} failed: {}", name, e.what());
  }
}

}  // namespace lumect::webview
