// "/export" and ctrl+e: the conversation written next to the project as Markdown, HTML or JSON,
// with its sub-agent traces and the files it wrote embedded. The session export renders; this
// picks the format, names and writes the file and reports in the transcript.
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "session/export.h"
#include "session/session.h"
#include "tui/model/model.h"
#include "tui/transcript/items_store.h"

namespace lumect::tui {

namespace {

// The words of the command at white space.
std::vector<std::string> exportFields(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

}  // namespace

ui::Cmd model::handleExportCommand(const std::string& command) {
  if (!sess) {
    appendNotice(itemSystem, "No active session to export.");
    return nullptr;
  }
  const std::vector<std::string> fields = exportFields(command);
  const std::string word = fields.size() > 1 ? fields[1] : "";
  std::string ext;
  if (word.empty() || word == "md" || word == "markdown") {
    ext = "md";
  } else if (word == "html") {
    ext = "html";
  } else if (word == "json") {
    ext = "json";
  } else {
    appendNotice(itemSystem,
                 fmt::format("Unknown format {}. Use: markdown, json, or html", base::Quote(word)));
    return nullptr;
  }

  // The agent's save hooks write the record from its own task; read it under their lock.
  session::Session record;
  {
    if (!saveState) saveState = std::make_shared<sessionSaveState>();
    std::lock_guard lock(saveState->mu);
    record = *sess;
  }
  const session::ExportBundle bundle = session::BuildExportBundle(record);
  std::string data;
  if (ext == "md") {
    data = bundle.Markdown();
  } else if (ext == "html") {
    data = bundle.HTML();
  } else {
    base::Result<std::string> json = bundle.JSON();
    if (!json) {
      appendNotice(itemError, "Export failed: " + json.error().Text());
      return nullptr;
    }
    data = std::move(*json);
  }

  // The id's last path element only, so the file stays in the working folder.
  const std::string name =
      fmt::format("session-{}.{}", session::detail::SanitizeID(record.ID), ext);
  const std::string path = workingDir.empty() ? name : base::Join(workingDir, name);
  // Replaced whole, and a link planted at the name is replaced rather than written through, so
  // the export never lands outside the working folder.
  base::WriteFileOptions opts;
  opts.newFileMode = 0644;
  if (base::Status st = base::WriteFileAtomic(path, data, opts); !st) {
    appendNotice(itemError, "Export failed: " + st.error().Text());
    return nullptr;
  }
  std::string embedded;
  if (!bundle.SubAgentTraces.empty() || !bundle.Artifacts.empty()) {
    embedded = fmt::format(" (embedded {} sub-agent trace(s), {} artifact(s))",
                           bundle.SubAgentTraces.size(), bundle.Artifacts.size());
  }
  appendNotice(itemSystem, "Exported session to " + path + embedded);
  return nullptr;
}

}  // namespace lumect::tui
