// Binding the method table for the page. Only the page's methods are bound: the framework's
// hooks and the program's own calls never are.
#include <string>
#include <utility>

#include "gui/desktop.h"
#include "gui/methods.h"
#include "webview/binding.h"

namespace lumect::gui {
namespace {

std::string argumentCount(size_t n) {
  return n == 1 ? "1 argument" : std::to_string(n) + " arguments";
}

}  // namespace

void Desktop::Bind(webview::Binding& binding) {
  std::weak_ptr<Desktop> weak = weak_from_this();
  auto bind = [&](const BoundMethod& m) {
    binding.Register(
        std::string(m.name), [weak, m](const base::Json& args) -> base::Result<base::Json> {
          // The window may still deliver a call while the Desktop goes away: it is closing then.
          auto self = weak.lock();
          if (!self) return base::Failf("{}", kClosingRefusal);
          if (args.size() != m.arity) {
            return base::Failf("{} takes {}, got {}", m.name, argumentCount(m.arity), args.size());
          }
          if (!m.call) return base::Failf("{}", kNotAvailableYet);
          return m.call(*self, args);
        });
  };
  for (const auto& m : BuiltMethods()) bind(m);
  for (const auto& m : PendingMethods()) bind(m);
}

}  // namespace lumect::gui
