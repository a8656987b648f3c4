// The page's methods of the bound object. Only what the page calls is bound: the framework's
// hooks and the backend's own calls (the base prompt, compaction) never are.
#include <utility>

#include "gui/desktop.h"
#include "webview/binding.h"

namespace lumect::gui {
namespace {

using Args = const base::Json&;

base::Result<std::string> textArg(Args args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_string()) {
    return base::Failf("argument {} must be a text", i + 1);
  }
  return args[i].get<std::string>();
}

base::Result<bool> boolArg(Args args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_boolean()) {
    return base::Failf("argument {} must be true or false", i + 1);
  }
  return args[i].get<bool>();
}

base::Result<base::Json> none(base::Status st) {
  if (!st) return base::Fail(std::move(st.error()));
  return base::Json(nullptr);
}

template <typename T>
base::Result<base::Json> list(base::Result<std::vector<T>> r) {
  if (!r) return base::Fail(std::move(r.error()));
  base::Json out = base::Json::array();
  for (const auto& v : *r) {
    base::Json j;
    to_json(j, v);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

void Desktop::Bind(webview::Binding& binding) {
  std::weak_ptr<Desktop> weak = weak_from_this();
  // Each method reaches the Desktop while it lives; afterwards the window is closing anyway.
  auto method = [weak](auto fn) {
    return [weak, fn](Args args) -> base::Result<base::Json> {
      auto self = weak.lock();
      if (!self) return base::Failf("{}", kClosingRefusal);
      return fn(*self, args);
    };
  };
  binding.Register("SelectConversation", method([](Desktop& d, Args a) -> base::Result<base::Json> {
                     auto key = textArg(a, 0);
                     if (!key) return base::Fail(std::move(key.error()));
                     return none(d.SelectConversation(*key));
                   }));
  binding.Register("NewSession", method([](Desktop& d, Args) { return none(d.NewSession()); }));
  binding.Register("LoadSession", method([](Desktop& d, Args a) -> base::Result<base::Json> {
                     auto id = textArg(a, 0);
                     if (!id) return base::Fail(std::move(id.error()));
                     return none(d.LoadSession(*id));
                   }));
  binding.Register("GetConversationSelection",
                   method([](Desktop& d, Args) -> base::Result<base::Json> {
                     base::Json j = base::Json::object();
                     for (const auto& [k, v] : d.GetConversationSelection()) j[k] = v;
                     return j;
                   }));
  binding.Register("GetConversationActivity",
                   method([](Desktop& d, Args) -> base::Result<base::Json> {
                     return events::ActivityValue(d.GetConversationActivity());
                   }));
  binding.Register("SetWindowFocused", method([](Desktop& d, Args a) -> base::Result<base::Json> {
                     auto focused = boolArg(a, 0);
                     if (!focused) return base::Fail(std::move(focused.error()));
                     d.SetWindowFocused(*focused);
                     return base::Json(nullptr);
                   }));
  binding.Register("SendPrompt", method([](Desktop& d, Args a) -> base::Result<base::Json> {
                     auto prompt = textArg(a, 0);
                     if (!prompt) return base::Fail(std::move(prompt.error()));
                     return none(d.SendPrompt(*prompt));
                   }));
  binding.Register("DeleteSession", method([](Desktop& d, Args a) -> base::Result<base::Json> {
                     auto id = textArg(a, 0);
                     if (!id) return base::Fail(std::move(id.error()));
                     return none(d.DeleteSession(*id));
                   }));
  binding.Register("SetUIMode", method([](Desktop& d, Args a) -> base::Result<base::Json> {
                     auto mode = textArg(a, 0);
                     if (!mode) return base::Fail(std::move(mode.error()));
                     return none(d.SetUIMode(*mode));
                   }));
  binding.Register("SaveSettings", method([](Desktop& d, Args a) -> base::Result<base::Json> {
                     desktop::DesktopSettings settings;
                     if (!a.is_array() || a.empty() || !a[0].is_object()) {
                       return base::Failf("argument 1 must be the settings");
                     }
                     if (auto st = desktop::from_json(a[0], settings); !st) return none(st);
                     return none(d.SaveSettings(settings));
                   }));
  binding.Register("ListSessions", method([](Desktop& d, Args) { return list(d.ListSessions()); }));
  binding.Register("GetSessionItems", method([](Desktop& d, Args a) -> base::Result<base::Json> {
                     auto id = textArg(a, 0);
                     if (!id) return base::Fail(std::move(id.error()));
                     return list(d.GetSessionItems(*id));
                   }));
}

}  // namespace lumect::gui
