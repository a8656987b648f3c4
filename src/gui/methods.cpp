/*
 * Maps method names the page may call to calls on the Desktop, turning JSON arguments into C++
 * values and results back into JSON. Each entry of the table holds a name, an argument count and a
 * function without captures, which converts its arguments from left to right and makes the call
 * only when all of them fit. The answer then passes through a helper chosen by its type, and a
 * failure travels back as the error of the Out. Some entries call the Desktop itself, others the
 * selected conversation through current(), the window's terminals or free functions.
 */
#include "gui/methods.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "config/paths.h"
#include "desktop/app.h"
#include "desktop/items.h"
#include "desktop/settings.h"
#include "gui/desktop.h"
#include "gui/page_events.h"
#include "gui/usage.h"

namespace lumect::gui {
namespace {

using Args = const base::Json&;
using Out = base::Result<base::Json>;

// The wrapper has checked the count; these check the types.
base::Result<std::string> textArg(Args args, size_t i) {
  // Nothing is converted: a number or null is refused. Messages count from 1, so a bad args[0]
  // reads "argument 1 must be a text".
  if (!args[i].is_string()) return base::Failf("argument {} must be a text", i + 1);
  return args[i].get<std::string>();
}

base::Result<bool> boolArg(Args args, size_t i) {
  // Only a real JSON boolean passes; 0, 1, "true" and null are refused. Switches such as
  // SetUnsafeMode therefore never act on a loosely read value.
  if (!args[i].is_boolean()) return base::Failf("argument {} must be true or false", i + 1);
  return args[i].get<bool>();
}

base::Result<std::vector<std::string>> textListArg(Args args, size_t i) {
  // An empty list is accepted and gives an empty vector. One element of another type refuses the
  // whole list, and the message names the argument, not the element.
  if (!args[i].is_array()) return base::Failf("argument {} must be a list of texts", i + 1);
  std::vector<std::string> out;
  for (const auto& v : args[i]) {
    if (!v.is_string()) return base::Failf("argument {} must be a list of texts", i + 1);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A whole number; one beyond what an int holds reads as the nearest bound, which every range
// check then refuses.
base::Result<int> intArg(Args args, size_t i) {
  const auto& v = args[i];
  if (v.is_number_integer()) {
    // Unsigned values are capped before the cast, because one above the int64_t range would turn
    // negative: 18446744073709551615 would become -1 instead of 2147483647. The clamp below then
    // handles the signed side, so -3000000000 becomes -2147483648.
    const int64_t n = v.is_number_unsigned()
                          ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT32_MAX))
                          : v.get<int64_t>();
    return static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A whole number may also arrive in floating form: 80.0 gives 80, while 80.5, infinity and NaN
    // fall through to the error. The clamp comes before the cast because casting a double outside
    // the int range is undefined; 1e12 becomes 2147483647.
    if (std::isfinite(d) && d == std::floor(d)) {
      return static_cast<int>(std::clamp(d, double{INT32_MIN}, double{INT32_MAX}));
    }
  }
  return base::Failf("argument {} must be a whole number", i + 1);
}

base::Result<double> numberArg(Args args, size_t i) {
  // Takes whole and fractional numbers alike and sets no bounds.
  if (!args[i].is_number()) return base::Failf("argument {} must be a number", i + 1);
  return args[i].get<double>();
}

// A position in a list, counting from 0.
base::Result<size_t> indexArg(Args args, size_t i) {
  const auto& v = args[i];
  // Stricter than intArg: 2.0 is refused because it is stored as a float, and large values are not
  // clamped. The second test admits whole numbers held as signed, provided they are not negative.
  // The length of the list is unknown here, so an index past its end still passes.
  if (v.is_number_unsigned()) return v.get<size_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<size_t>(v.get<int64_t>());
  return base::Failf("argument {} must be a whole number of at least 0", i + 1);
}

// Reads an object into a T through the from_json overload found for that type, so T must be
// default constructible and its from_json must return a status. The text in what serves only the
// shape error, as in "argument 1 must be the settings"; an error from from_json is passed on
// unchanged, without the argument's number.
template <typename T>
base::Result<T> recordArg(Args args, size_t i, std::string_view what) {
  if (!args[i].is_object()) return base::Failf("argument {} must be {}", i + 1, what);
  T v;
  if (auto st = from_json(args[i], v); !st) return base::Fail(std::move(st.error()));
  return v;
}

// For calls that only succeed or fail: success reaches the page as null.
Out none(base::Status st) {
  if (!st) return base::Fail(std::move(st.error()));
  return base::Json(nullptr);
}

// Picks the to_json overload by the type of v, so a new result type needs one declared beside it,
// as DesktopUpdateStatus has.
template <typename T>
base::Json record(const T& v) {
  base::Json j;
  to_json(j, v);
  return j;
}

// For a Result this overload is the more specialised and wins over the one above. It returns the
// error, or unwraps the value and hands it to that one.
template <typename T>
Out record(base::Result<T> r) {
  if (!r) return base::Fail(std::move(r.error()));
  return record(*r);
}

// Starting from array() makes an empty vector reach the page as [] and not as null. Each element
// goes through record, so it needs a to_json of its own.
template <typename T>
base::Json list(const std::vector<T>& v) {
  base::Json out = base::Json::array();
  for (const auto& e : v) out.push_back(record(e));
  return out;
}

// A failure stays an error and is not turned into an empty list, so the page can tell the two
// apart.
template <typename T>
Out list(base::Result<std::vector<T>> r) {
  if (!r) return base::Fail(std::move(r.error()));
  return list(*r);
}

// A string is a JSON value already, so it needs no to_json and is moved in.
Out text(base::Result<std::string> r) {
  if (!r) return base::Fail(std::move(r.error()));
  return base::Json(std::move(*r));
}

// Starts as an object so that an empty map gives {} and not null.
base::Json texts(const std::map<std::string, std::string>& m) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Forwarding methods take the selected conversation once, when they start, and hold no lock of
// the Desktop while its App works.
constexpr BoundMethod kBuilt[] = {
    // Conversations and their sessions.
    {"NewSession", 0, [](Desktop& d, Args) { return none(d.NewSession()); }},
    {"LoadSession", 1,
     [](Desktop& d, Args a) -> Out {
       // On a failed conversion the macro returns the error from the lambda, so LoadSession is not
       // reached; the entries below rely on the same pattern. They spell out the type Out because
       // the error and the value are returned as different types.
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       return none(d.LoadSession(id));
     }},
    {"SelectConversation", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto key, textArg(a, 0));
       return none(d.SelectConversation(key));
     }},
    {"GetConversationSelection", 0,
     [](Desktop& d, Args) -> Out { return texts(d.GetConversationSelection()); }},
    {"GetConversationActivity", 0,
     [](Desktop& d, Args) -> Out { return events::ActivityValue(d.GetConversationActivity()); }},
    {"ListSessions", 0, [](Desktop& d, Args) { return list(d.ListSessions()); }},
    {"ListSubagents", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       return list(d.ListSubagents(id));
     }},
    {"GetSubagentItems", 2,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       // Converted after the first argument, so when both are wrong the message names argument 1.
       LUMECT_TRY_ASSIGN(auto sub, textArg(a, 1));
       return list(d.GetSubagentItems(id, sub));
     }},
    {"GetTrajectoryMap", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto semantic, boolArg(a, 0));
       return record(d.current()->GetTrajectoryMap(semantic));
     }},
    {"GetSessionItems", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       return list(d.GetSessionItems(id));
     }},
    {"RenameSession", 2,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       LUMECT_TRY_ASSIGN(auto title, textArg(a, 1));
       return none(d.RenameSession(id, title));
     }},
    {"DeleteSession", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       return none(d.DeleteSession(id));
     }},
    {"StopAndDeleteSession", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       return none(d.StopAndDeleteSession(id));
     }},
    {"ForkResponse", 3,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       // Counts from 0, so 0 means the first response; -1 ends the call before the text is looked
       // at.
       LUMECT_TRY_ASSIGN(auto response, indexArg(a, 1));
       LUMECT_TRY_ASSIGN(auto text, textArg(a, 2));
       return none(d.ForkResponse(id, response, text));
     }},
    {"ExportResponsePDF", 2,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto document, textArg(a, 0));
       // Fractions are allowed here, so 640 and 640.5 both pass.
       LUMECT_TRY_ASSIGN(auto width, numberArg(a, 1));
       return none(d.ExportResponsePDF(document, width));
     }},
    {"GetCurrentSession", 0,
     [](Desktop& d, Args) -> Out { return base::Json(d.current()->GetCurrentSession()); }},
    {"SetWindowFocused", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto focused, boolArg(a, 0));
       // The call has no result to pass to none(), so the entry answers null itself.
       d.SetWindowFocused(focused);
       return base::Json(nullptr);
     }},

    // Turn and prompt.
    {"SendPrompt", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto prompt, textArg(a, 0));
       // Goes through the Desktop, whereas QueuePrompt and CancelTurn below act directly on the
       // selected conversation.
       return none(d.SendPrompt(prompt));
     }},
    {"CancelTurn", 0, [](Desktop& d, Args) { return none(d.current()->CancelTurn()); }},
    {"GetTurnState", 0,
     [](Desktop& d, Args) -> Out { return record(d.current()->GetTurnState()); }},
    {"QueuePrompt", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto prompt, textArg(a, 0));
       return none(d.current()->QueuePrompt(prompt));
     }},
    {"TakeQueuedPrompts", 0,
     [](Desktop& d, Args) -> Out { return base::Json(d.current()->TakeQueuedPrompts()); }},
    {"GetSlashCompletions", 0,
     [](Desktop& d, Args) -> Out { return list(d.current()->GetSlashCompletions()); }},
    {"ResolveSlashPrompt", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto prompt, textArg(a, 0));
       return text(d.current()->ResolveSlashPrompt(prompt));
     }},
    {"GetStartupItems", 0,
     [](Desktop& d, Args) -> Out { return list(d.current()->GetStartupItems()); }},
    {"GetContextUsage", 0,
     [](Desktop& d, Args) -> Out { return record(d.current()->GetContextUsage()); }},
    {"GetProviderInfo", 0,
     [](Desktop& d, Args) -> Out { return texts(d.current()->GetProviderInfo()); }},
    {"ReadFileForDisplay", 1,
     [](Desktop&, Args a) -> Out {
       // Uses neither the Desktop nor the selected conversation; the path goes on as the page sent
       // it.
       LUMECT_TRY_ASSIGN(auto path, textArg(a, 0));
       return text(desktop::ReadFileForDisplay(path));
     }},

    // Connections of the selected conversation.
    {"GetConnectionState", 0,
     [](Desktop& d, Args) -> Out { return record(d.current()->GetConnectionState()); }},
    {"ListConnections", 0, [](Desktop& d, Args) { return list(d.current()->ListConnections()); }},
    {"ConnectLocal", 0, [](Desktop& d, Args) { return none(d.current()->ConnectLocal()); }},
    {"CreateSSHConnection", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto in,
                         recordArg<desktop::CreateSSHConnectionInput>(a, 0, "the connection"));
       // The input is moved because it is not used again. The record sent back is the call's own
       // result, not an echo of the argument.
       return record(d.current()->CreateSSHConnection(std::move(in)));
     }},
    {"CreateKubernetesConnection", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(
           auto in, recordArg<desktop::CreateKubernetesConnectionInput>(a, 0, "the connection"));
       return record(d.current()->CreateKubernetesConnection(std::move(in)));
     }},
    {"SwitchConnection", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       return none(d.current()->SwitchConnection(id));
     }},

    // Approvals and questions.
    {"SendApproval", 1,
     [](Desktop& d, Args a) -> Out {
       // Carries no request id, only yes or no, and has no failure to report. RespondApproval
       // below names its request and can fail.
       LUMECT_TRY_ASSIGN(auto approved, boolArg(a, 0));
       d.current()->SendApproval(approved);
       return base::Json(nullptr);
     }},
    {"SendQuestionAnswer", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto answer, textArg(a, 0));
       // The false marks a real answer, so an empty text sent here still differs from a dismissal,
       // which passes an empty text with true.
       d.current()->respondQuestion(std::move(answer), false);
       return base::Json(nullptr);
     }},
    {"DismissQuestion", 0,
     [](Desktop& d, Args) -> Out {
       d.current()->respondQuestion("", true);
       return base::Json(nullptr);
     }},
    {"RespondApproval", 2,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       // Only the type is checked here; which words count as a decision is left to
       // RespondApproval.
       LUMECT_TRY_ASSIGN(auto decision, textArg(a, 1));
       return none(d.current()->RespondApproval(id, decision));
     }},
    {"GetApprovalFilePreview", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       return record(d.current()->GetApprovalFilePreview(id));
     }},
    {"GetApprovalMode", 0,
     [](Desktop& d, Args) -> Out { return record(d.current()->GetApprovalMode()); }},
    {"SetUnsafeMode", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto unsafe, boolArg(a, 0));
       return none(d.current()->SetUnsafeMode(unsafe));
     }},

    // Place, mode and files.
    {"GetUIMode", 0, [](Desktop& d, Args) -> Out { return base::Json(d.current()->GetUIMode()); }},
    {"SetUIMode", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto mode, textArg(a, 0));
       // Setting goes through the Desktop, although GetUIMode reads from the selected
       // conversation. SaveSettings and GetSettings are split the same way.
       return none(d.SetUIMode(mode));
     }},
    {"GetSessionLocation", 0,
     [](Desktop& d, Args) -> Out { return record(d.current()->GetSessionLocation()); }},
    {"SetSessionLocation", 2,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto sandbox, boolArg(a, 0));
       // The count is fixed at 2, so the page must send a path even when sandbox is true; an empty
       // text passes the type check.
       LUMECT_TRY_ASSIGN(auto path, textArg(a, 1));
       return none(d.SetSessionLocation(sandbox, path));
     }},
    {"ChooseSessionFolder", 0, [](Desktop& d, Args) { return text(d.ChooseSessionFolder()); }},
    {"ListSessionFolder", 2,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto root, textArg(a, 0));
       LUMECT_TRY_ASSIGN(auto path, textArg(a, 1));
       return record(d.current()->ListSessionFolder(root, path));
     }},
    {"OpenSessionFile", 2,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto root, textArg(a, 0));
       LUMECT_TRY_ASSIGN(auto path, textArg(a, 1));
       return none(d.current()->OpenSessionFile(root, path));
     }},
    {"OpenConversationPath", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto path, textArg(a, 0));
       return none(d.current()->OpenConversationPath(path));
     }},
    {"AttachDroppedFiles", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto paths, textListArg(a, 0));
       auto attached = d.current()->AttachDroppedFiles(paths);
       // Unwrapped by hand: the value converts to JSON directly, while list() would want a to_json
       // for each element and text() takes a single string.
       if (!attached) return base::Fail(std::move(attached.error()));
       return base::Json(*attached);
     }},
    {"ExportSession", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto format, textArg(a, 0));
       return text(d.ExportSession(format));
     }},
    {"GetWorkingDirectory", 0,
     [](Desktop& d, Args) -> Out { return base::Json(d.current()->GetWorkingDirectory()); }},

    // Settings and usage.
    {"GetSettings", 0, [](Desktop& d, Args) -> Out { return record(d.current()->GetSettings()); }},
    {"SaveSettings", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto settings, recordArg<desktop::DesktopSettings>(a, 0, "the settings"));
       return none(d.SaveSettings(settings));
     }},
    {"ShowSettings", 0,
     [](Desktop& d, Args) -> Out {
       d.ShowSettings();
       return base::Json(nullptr);
     }},
    {"GetConfigDocument", 0,
     [](Desktop& d, Args) { return record(d.current()->GetConfigDocument()); }},
    {"SaveConfigDocument", 2,
     [](Desktop& d, Args a) -> Out {
       // Both arguments are plain texts, so the type checks cannot catch a page that swaps them;
       // the text first read comes before the edited one.
       LUMECT_TRY_ASSIGN(auto firstRead, textArg(a, 0));
       LUMECT_TRY_ASSIGN(auto edited, textArg(a, 1));
       return none(d.current()->SaveConfigDocument(firstRead, edited));
     }},
    {"GetUsage", 0, [](Desktop&, Args) { return list(GetUsage(config::SessionDir())); }},

    // The model catalogue.
    {"ListModelProviders", 0,
     [](Desktop& d, Args) -> Out { return list(d.current()->ListModelProviders()); }},
    {"ListProviderModels", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto name, textArg(a, 0));
       return list(d.current()->ListProviderModels(name));
     }},
    {"SelectModel", 2,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto key, textArg(a, 0));
       LUMECT_TRY_ASSIGN(auto level, textArg(a, 1));
       return none(d.current()->SelectModel(key, level));
     }},
    {"RefreshModelsOnStartup", 0,
     [](Desktop& d, Args) -> Out {
       d.RefreshModelsOnStartup();
       return base::Json(nullptr);
     }},

    // Update preferences.
    {"GetUpdatePreferences", 0, [](Desktop&, Args) { return record(GetUpdatePreferences()); }},
    {"SaveUpdatePreferences", 1,
     [](Desktop&, Args a) -> Out {
       // The preferences are read and saved by free functions, so these two entries leave their
       // Desktop parameter unnamed.
       LUMECT_TRY_ASSIGN(auto prefs, recordArg<UpdatePreferences>(a, 0, "the update preferences"));
       return none(SaveUpdatePreferences(prefs));
     }},
    // The desktop self-update.
    {"GetDesktopUpdateStatus", 0,
     [](Desktop& d, Args) -> Out { return record(d.GetDesktopUpdateStatus()); }},
    {"CheckDesktopUpdates", 0, [](Desktop& d, Args) { return none(d.CheckDesktopUpdates()); }},
    {"QuitToInstallUpdate", 0, [](Desktop& d, Args) { return none(d.QuitToInstallUpdate()); }},
    {"ShowUpdates", 0,
     [](Desktop& d, Args) -> Out {
       // Besides telling the page to show the updates, this starts a check. The page gets null
       // even if that check is refused; its progress comes as status events.
       d.ShowUpdates();
       return base::Json(nullptr);
     }},
    {"OpenUpdateSettings", 0,
     [](Desktop& d, Args) -> Out {
       d.OpenUpdateSettings();
       return base::Json(nullptr);
     }},

    // Terminals of the window.
    {"CreateTerminal", 2,
     [](Desktop& d, Args a) -> Out {
       // Columns come before rows, so a usual window is sent as 80, 24. Both are ints, and a
       // swapped pair would pass the conversion.
       LUMECT_TRY_ASSIGN(auto columns, intArg(a, 0));
       LUMECT_TRY_ASSIGN(auto rows, intArg(a, 1));
       return record(d.CreateTerminal(columns, rows));
     }},
    {"CreateTerminalFrom", 3,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       // The id takes the first place here, so a bad column count is reported as argument 2, not 1
       // as in CreateTerminal.
       LUMECT_TRY_ASSIGN(auto columns, intArg(a, 1));
       LUMECT_TRY_ASSIGN(auto rows, intArg(a, 2));
       return record(d.terminals().CreateFrom(id, columns, rows));
     }},
    {"ListTerminals", 0, [](Desktop& d, Args) -> Out { return list(d.terminals().List()); }},
    {"ReadTerminal", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       return record(d.terminals().Read(id));
     }},
    {"WaitReadTerminal", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       return record(d.terminals().WaitRead(id));
     }},
    {"WriteTerminal", 2,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       // An empty text is let through by the type check.
       LUMECT_TRY_ASSIGN(auto data, textArg(a, 1));
       return none(d.terminals().Write(id, data));
     }},
    {"ResizeTerminal", 3,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       LUMECT_TRY_ASSIGN(auto columns, intArg(a, 1));
       LUMECT_TRY_ASSIGN(auto rows, intArg(a, 2));
       return none(d.terminals().Resize(id, columns, rows));
     }},
    {"RenameTerminal", 2,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       LUMECT_TRY_ASSIGN(auto name, textArg(a, 1));
       return none(d.terminals().Rename(id, name));
     }},
    {"CloseTerminal", 1,
     [](Desktop& d, Args a) -> Out {
       LUMECT_TRY_ASSIGN(auto id, textArg(a, 0));
       // Close reports nothing back, so the answer is null whatever id was named.
       d.terminals().Close(id);
       return base::Json(nullptr);
     }},
};

// A page that could call these could restart or end a conversation behind the window's back,
// replace its base prompt or compact it unasked.
constexpr std::string_view kProgramOnly[] = {
    "Startup", "DomReady", "Shutdown", "SetStartupInfo", "SetSystemPrompt", "CompactContext",
};

}  // namespace

// The span points into the constant table, which lives as long as the program, so callers may keep
// it without copying.
std::span<const BoundMethod> BuiltMethods() {
  return kBuilt;
}
// Every method's backend has landed: none is bound only to say that it is not available yet.
std::span<const BoundMethod> PendingMethods() {
  // A span of length 0, so looping over it does nothing.
  return {};
}
// None of these names has an entry in kBuilt, and a new entry there must keep it so.
std::span<const std::string_view> ProgramOnlyMethods() {
  return kProgramOnly;
}

}  // namespace lumect::gui
