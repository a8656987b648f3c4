/*
 * Implements the commands that list, change, export and purge stored sessions, and the completion
 * of session ids. The history subcommands share one builder that finds the session, runs a small
 * operation on it and prints a confirmation, so each of them only supplies its texts and that
 * operation. Export renders the whole text before it writes anything, and purge goes ahead only
 * after a typed confirmation.
 */
#include "cmd/lumect/session_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/file.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cmd/lumect/shell_integration.h"
#include "config/paths.h"
#include "session/export.h"
#include "session/history.h"
#include "session/session.h"
#include "tui/screen/stdin_capture.h"

namespace lumect::cli {
namespace {

using Kind = FlagSpec::Kind;

RunResult listHistory(const ParsedCommand& cmd) {
  const auto store = session::Store::Default();
  auto sessions = store.List();
  if (!sessions) return base::Status(base::Fail(std::move(sessions.error())));
  // Without a flag only active sessions are shown. The command declares the two flags as
  // exclusive, so their order here does not matter.
  auto filter = flagBool(cmd, "all")        ? session::ArchiveFilter::All
                : flagBool(cmd, "archived") ? session::ArchiveFilter::Archived
                                            : session::ArchiveFilter::Active;
  auto kept = session::FilterByArchive(*sessions, filter);
  // Tests the filtered list, so the message also appears when sessions exist but the chosen filter
  // drops them all.
  if (kept.empty()) {
    WriteText(stdout, fmt::format("No saved sessions.\nSessions are stored in: {}\n", store.Dir()));
    return {};
  }
  WriteText(stdout, session::FormatHistoryTable(kept));
  return {};
}

// A subcommand of `history` that works on the session named by its first argument.
using SessionOp = base::Status (*)(const session::Store&, const session::Session&,
                                   const ParsedCommand&);

// Builds a subcommand that takes exactly args arguments. The operation is a plain function
// pointer, so the lambdas passed in must not capture anything. The count must be at least 1,
// because the callback reads the first argument without a check.
CommandSpec sessionOp(std::string name, std::string argsUsage, std::string shortHelp, size_t args,
                      std::string_view doneFormat, SessionOp op) {
  CommandSpec c;
  c.name = std::move(name);
  c.shortHelp = std::move(shortHelp);
  c.argsUsage = std::move(argsUsage);
  c.argCount = ArgCount{args, args};
  // The format is copied into a string because the callback outlives this call and a view might
  // not.
  c.run = [op, doneFormat = std::string(doneFormat)](const ParsedCommand& cmd) -> RunResult {
    const auto store = session::Store::Default();
    auto s = store.FindByPrefix(cmd.args.front());
    if (!s) return base::Status(base::Fail(std::move(s.error())));
    if (auto st = op(store, *s, cmd); !st) return st;
    // The format is known only at run time, so fmt cannot check it while compiling; a malformed
    // one would throw here, after the operation has been done. It prints the full id even when the
    // user typed a prefix: for "abc" it may show abc12345.
    WriteText(stdout, fmt::format(fmt::runtime(doneFormat), s->ID));
    return {};
  };
  return c;
}

// Keeps the error and drops the session that the store returns, so rename, archive and unarchive
// fit the status type of SessionOp.
base::Status statusOf(base::Result<session::Session> r) {
  if (!r) return base::Fail(std::move(r.error()));
  return base::Ok();
}

RunResult runExport(const ParsedCommand& cmd) {
  const std::string format = flagStr(cmd, "format");
  const std::string output = flagStr(cmd, "output");
  const auto store = session::Store::Default();
  session::Session s;
  // A session named by id is not filtered by archive state here, while the choice without an id
  // looks at active ones only.
  if (!cmd.args.empty()) {
    auto found = store.FindByPrefix(cmd.args.front());
    if (!found)
      return base::Status(base::Fail(base::Wrap(std::move(found.error()), "finding session")));
    s = std::move(*found);
  } else {
    auto list = store.List();
    if (!list)
      return base::Status(base::Fail(base::Wrap(std::move(list.error()), "listing sessions")));
    auto active = session::FilterByArchive(*list, session::ArchiveFilter::Active);
    if (active.empty()) return base::Status(base::Failf("no sessions found"));
    // The help promises the most recent session, so this relies on the list having the newest
    // first and on the filter keeping that order.
    s = std::move(active.front());
  }
  // The text is complete before the output is touched, so an unknown format or a failed JSON
  // encoding leaves an existing output file as it was.
  std::string text;
  if (format == "markdown" || format == "md") {
    session::ExportBundle bundle;
    bundle.Session = s;
    text = bundle.Markdown();
  } else if (format == "json") {
    auto json = session::EncodeSession(s);
    if (!json)
      return base::Status(base::Fail(base::Wrap(std::move(json.error()), "exporting JSON")));
    text = std::move(*json);
  } else if (format == "html") {
    text = session::ExportHTML(s);
  } else {
    return base::Status(
        base::Failf("unknown format {} (use markdown, json, or html)", base::Quote(format)));
  }
  if (output.empty()) {
    WriteText(stdout, text);
    return {};
  }
  if (auto st = base::WriteFile(output, text, 0644); !st) {
    return base::Status(base::Fail(base::Wrapf(std::move(st.error()), "writing to {}", output)));
  }
  // Goes to standard error, as standard output is where the exported text itself is written when
  // no file is named.
  WriteText(stderr, fmt::format("Exported session {} to {}\n", s.ID, output));
  return {};
}

// Shows the folders that hold data before asking, so the user sees what would be lost.
RunResult runPurge(const ParsedCommand&) {
  std::string text = "This will permanently delete:\n";
  for (const auto& dir : config::AllDataDirs()) text += fmt::format("  {}\n", dir);
  text += "\nType 'yes' to confirm: ";
  WriteText(stdout, text);
  // The answer is typed in the terminal's own line mode, where the user sees it.
  tui::RestoreTerminal();
  auto word = readOneWord(stdin);
  // Only the exact word goes ahead: "y", "YES", an empty line or the end of input all abort.
  // Aborting counts as success, not as an error.
  if (!word || *word != "yes") {
    WriteText(stdout, "Aborted.\n");
    return {};
  }
  // If the purge fails, the function returns here and the completion hook stays in place.
  if (auto st = config::PurgeAllData(); !st) return st;
  // The completion script went with the state folder; the line that sourced it goes too.
  removeCompletionHook();
  WriteText(stdout, "All lumect data removed.\n");
  return {};
}

}  // namespace

// Returns the single word of a line, or nothing when the line is missing, blank or holds several
// words. "  yes " gives "yes", while "yes please" gives nothing, so a longer answer is not cut
// down to its first word.
std::optional<std::string> readOneWord(std::FILE* in) {
  std::optional<std::string> line = ReadAnswerLine(in);
  if (!line) return std::nullopt;
  std::string_view word = base::TrimSpace(*line);
  if (word.empty() || word.find_first_of(" \t\r\v\f") != std::string_view::npos)
    return std::nullopt;
  // word is a view into the local line, so it has to be copied before the function returns.
  return std::string(word);
}

// A store that cannot be listed gives no candidates instead of an error, since this runs while the
// user is still typing a command.
std::vector<std::string> sessionCandidates() {
  auto list = session::Store::Default().List();
  if (!list) return {};
  return session::CompletionCandidates(*list);
}

// Only the first argument is a session id, so nothing is offered once one is present.
std::vector<std::string> completeSessionIDs(const ParsedCommand& cmd, std::string_view) {
  if (!cmd.args.empty()) return {};
  return sessionCandidates();
}

CommandSpec historyCmd() {
  CommandSpec c;
  c.name = "history";
  c.aliases = {"sessions"};
  c.shortHelp = "List or manage saved sessions";
  c.run = listHistory;
  c.flags = {
      {"all", 0, Kind::Bool, "false", "include archived sessions"},
      {"archived", 0, Kind::Bool, "false", "show only archived sessions"},
  };
  c.exclusiveFlags = {{"all", "archived"}};
  // The number in each entry is the exact argument count. Rename asks for 2, which is what makes
  // its read of args[1] valid.
  c.subcommands = {
      sessionOp("delete", "[id]", "Delete a saved session", 1, "Deleted session {}\n",
                [](const session::Store& st, const session::Session& s, const ParsedCommand&) {
                  return st.Delete(s.ID);
                }),
      sessionOp("rename", "[id] [title]", "Rename a saved session", 2, "Renamed session {}\n",
                [](const session::Store& st, const session::Session& s, const ParsedCommand& cmd) {
                  return statusOf(st.Rename(s.ID, cmd.args[1]));
                }),
      sessionOp("archive", "[id]", "Archive a saved session", 1, "Archived session {}\n",
                [](const session::Store& st, const session::Session& s, const ParsedCommand&) {
                  return statusOf(st.Archive(s.ID));
                }),
      sessionOp("unarchive", "[id]", "Unarchive a saved session", 1, "Unarchived session {}\n",
                [](const session::Store& st, const session::Session& s, const ParsedCommand&) {
                  return statusOf(st.Unarchive(s.ID));
                }),
  };
  return c;
}

CommandSpec exportCmd() {
  CommandSpec c;
  c.name = "export";
  c.argsUsage = "[session-id]";
  c.shortHelp = "Export a conversation session";
  c.longHelp =
      "Export a conversation session in markdown, JSON, or HTML format.\n"
      "\n"
      "Without a session ID, exports the most recent session.\n"
      "Session IDs can be given as a prefix (abc matches abc12345).\n"
      "\n"
      "Examples:\n"
      "  lumect export                          # export most recent session as markdown\n"
      "  lumect export abc12 --format json      # export specific session as JSON\n"
      "  lumect export --format html -o out.html  # export to file";
  // At most one id; none means that runExport picks the session itself.
  c.argCount = ArgCount{0, 1};
  c.run = runExport;
  c.flags = {
      {"format", 'f', Kind::String, "markdown", "Output format: markdown, json, or html"},
      {"output", 'o', Kind::String, "", "Output file path (default: stdout)"},
  };
  c.completeArgs = completeSessionIDs;
  // A tab separates each value from the description shown beside it. runExport also accepts "md",
  // which is not offered here.
  c.flagCompletions["format"] = [](const ParsedCommand&, std::string_view) {
    return std::vector<std::string>{"markdown\tMarkdown format", "json\tJSON format",
                                    "html\tHTML format"};
  };
  return c;
}

CommandSpec purgeCmd() {
  CommandSpec c;
  c.name = "purge";
  c.shortHelp = "Remove all lumect data (config, sessions, logs)";
  // The paths are filled in when the command is built, so the help shows the folders in use for
  // this run.
  c.longHelp = fmt::format(
      "Removes all lumect data from disk. This includes:\n"
      "  - Config:   {}\n"
      "  - State:    {}\n"
      "\n"
      "This is equivalent to what an uninstaller should do.",
      config::ConfigDir(), config::StateDir());
  c.run = runPurge;
  return c;
}

}  // namespace lumect::cli
