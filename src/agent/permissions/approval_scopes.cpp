/*
 * Turns one tool call into the scopes an "always allow" answer can cover, from a digest of all
 * arguments up to every call of a tool. ApprovalScopes sends shell calls to shellScopes, which
 * works from program words, and judges other tools by their path arguments. A call that these
 * cannot describe falls back to one exact key. Scopes are gathered in a map by key, so duplicates
 * merge and the result is sorted.
 */
#include "agent/permissions/approval_scopes.h"

#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "agent/permissions/command_check.h"
#include "base/digest.h"
#include "base/path.h"
#include "base/strings.h"

namespace lumect::agent {
namespace {

using std::string_view;

// Setting one of these ties the grant to the exact call, because a key of folder and program word
// would not record it.
constexpr string_view kExactOnlyShellArgs[] = {"rerun", "cwd", "session_id", "new"};
// With these characters the first word of a piece may not tell what runs. They are searched for in
// the raw text, so even a quoted "$" makes the command exact.
constexpr string_view kExactOnlyChars = "$`<>(){}\\\n\r";

// Interpreters, shells, command wrappers and shell keywords: the word says nothing about what
// actually runs.
const std::unordered_set<string_view>& exactOnlyPrograms() {
  static const std::unordered_set<string_view> set = {
      ".",       "if",      "sh",      "do",      "fi",      "sed",    "ssh",    "zsh",
      "awk",     "env",     "for",     "time",    "then",    "sudo",   "perl",   "ruby",
      "nice",    "node",    "gawk",    "find",    "fish",    "esac",   "exec",   "eval",
      "elif",    "else",    "done",    "dash",    "doas",    "bash",   "case",   "watch",
      "while",   "xargs",   "nohup",   "until",   "coproc",  "python", "source", "command",
      "python3", "timeout", "builtin", "busybox", "function"};
  return set;
}

// Argument names are lower-cased before the lookup, so entries must be lower case.
const std::unordered_set<string_view>& pathArgNames() {
  static const std::unordered_set<string_view> set = {
      "file",      "path",      "files",       "paths",       "source",      "filename",
      "directory", "file_path", "destination", "source_path", "target_path", "destination_path"};
  return set;
}

bool isFileTool(string_view tool) {
  return tool == "read_file" || tool == "edit_file" || tool == "write_file";
}

// Neither "=" nor quotes match, so "FOO=1" is not taken for a program, while "./run.sh" is.
const RE2& programWord() {
  static const RE2 re("^[a-zA-Z0-9_./+-]+$");
  return re;
}

// Present for the exact-only test: anything but null, "" and false.
bool isSet(const base::Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return v.get<bool>();
  // Numbers count as set, 0 included, and so do empty arrays and objects.
  return true;
}

std::string lower(string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A blank piece gives an empty string, which shellScopes answers with an exact scope.
std::string firstField(string_view piece) {
  size_t start = piece.find_first_not_of(" \t\n\r\v\f");
  if (start == string_view::npos) return {};
  size_t end = piece.find_first_of(" \t\n\r\v\f", start);
  return std::string(piece.substr(start, end == string_view::npos ? end : end - start));
}

// Gives one scope per distinct program word, or a single exact scope as soon as one piece has no
// usable word. "ls | ls -la ; ./run.sh" has three pieces but two words, so it gets two scopes.
std::vector<ApprovalScope> shellScopes(const tools::Args& args, string_view dir) {
  auto exact = [&](string_view label) {
    return std::vector<ApprovalScope>{{ExactScopeKey("shell", args, dir), std::string(label)}};
  };
  for (string_view name : kExactOnlyShellArgs) {
    auto it = args.find(std::string(name));
    if (it != args.end() && isSet(it->second)) return exact("Bash · this exact invocation");
  }
  std::string command = tools::StringArg(args, "command").value_or("");
  // The arguments above are tested first, so a blank command with cwd set still gets an exact
  // scope.
  if (base::TrimSpace(command).empty()) return {};
  if (command.find_first_of(kExactOnlyChars) != std::string::npos) {
    return exact("Bash · this exact command");
  }
  std::set<std::string> words;
  for (const auto& piece : splitPipeline(command)) {
    std::string field = firstField(piece);
    // The list is searched by base name, so "/usr/bin/env" is caught as env. The empty piece in
    // "ls && && ls" also ends here.
    if (field.empty() || !RE2::FullMatch(field, programWord()) ||
        exactOnlyPrograms().contains(base::Base(field))) {
      return exact("Bash · this exact command");
    }
    // The word is kept with its path, so a grant for ls does not cover ./ls.
    words.insert(std::move(field));
  }
  std::map<std::string, ApprovalScope> byKey;
  for (const auto& word : words) {
    std::string key = ShellScopeKey(dir, word);
    byKey.emplace(key, ApprovalScope{key, fmt::format("Bash · {} (in {})", word, dir)});
  }
  std::vector<ApprovalScope> out;
  for (auto& [key, scope] : byKey) out.push_back(std::move(scope));
  return out;
}

}  // namespace

void to_json(base::Json& j, const ApprovalScope& s) {
  j = base::Json::object();
  base::Put(j, "key", s.Key);
  base::Put(j, "label", s.Label);
}

base::Status from_json(const base::Json& j, ApprovalScope& s) {
  base::Decoder d(j);
  d.Get("key", s.Key).Get("label", s.Label);
  return d.Finish();
}

// Keys are sorted before hashing, so argument order does not change the digest. The folder is part
// of the key, so the same arguments elsewhere need their own grant.
std::string ExactScopeKey(std::string_view tool, const tools::Args& args, std::string_view dir) {
  base::Json object = base::Json::object();
  for (const auto& [name, value] : args) object[name] = value;
  std::string digest = base::Sha256Hex(base::Marshal(base::SortKeys(object)));
  return fmt::format("exact:{}:{}:{}", tool, dir, digest);
}

std::string ShellScopeKey(std::string_view dir, std::string_view word) {
  return fmt::format("shell:{}:{}", dir, word);
}

std::string FileScopeKey(std::string_view tool, std::string_view path) {
  return fmt::format("{}:file:{}", tool, path);
}

std::string ToolScopeKey(std::string_view tool) {
  return fmt::format("tool:{}", tool);
}

// The colon after the tool name keeps "shel" from claiming the keys of "shell". Program-word keys
// such as "shell:/proj:git" match none of the three forms.
bool ScopeKeyBelongsToTool(std::string_view key, std::string_view tool) {
  return key == ToolScopeKey(tool) || key.starts_with(fmt::format("exact:{}:", tool)) ||
         key.starts_with(fmt::format("{}:file:", tool));
}

std::string ResolveScopePath(std::string_view path, std::string_view dir) {
  std::string cleaned = base::IsAbs(path) ? base::Clean(path) : base::Join(dir, path);
  if (cleaned.empty()) cleaned = ".";
  // Resolve the longest leading part that exists and keep the rest as written, so a file that
  // does not exist yet gets the same key it will have once it does.
  std::string head = cleaned;
  std::vector<std::string> tail;
  while (true) {
    // A failure for whatever reason, be it a missing file, a dangling link or a folder without
    // access, moves the search up to the parent.
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string resolved(real);
      ::free(real);
      std::vector<std::string> elems{resolved};
      // The tail was filled from the last element upwards, so it is appended in reverse.
      elems.insert(elems.end(), tail.rbegin(), tail.rend());
      return base::JoinPaths(elems);
    }
    std::string parent = base::Dir(head);
    // A path that is its own parent ends the climb; nothing resolved, so the cleaned path is
    // returned.
    if (parent == head) return cleaned;
    tail.push_back(base::Base(head));
    head = std::move(parent);
  }
}

std::vector<ApprovalScope> ApprovalScopes(std::string_view tool, const tools::Args& args,
                                          std::string_view dir) {
  if (tool == "switch_model") return {};
  if (tool == "shell") return shellScopes(args, dir);

  std::map<std::string, ApprovalScope> byKey;
  for (const auto& [name, value] : args) {
    if (!pathArgNames().contains(lower(name))) continue;
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      // One unusable path argument makes the whole call exact and drops file scopes already
      // gathered, since those would not cover this argument.
      return {{ExactScopeKey(tool, args, dir), fmt::format("{} · these exact arguments", tool)}};
    }
    std::string path = ResolveScopePath(value.get_ref<const std::string&>(), dir);
    std::string key = FileScopeKey(tool, path);
    byKey.emplace(key, ApprovalScope{key, fmt::format("{} · {}", tool, path)});
  }
  std::vector<ApprovalScope> out;
  for (auto& [key, scope] : byKey) out.push_back(std::move(scope));
  if (!out.empty()) return out;
  // Without a path, a tool-wide grant would open every file to the tool, so none is offered.
  if (isFileTool(tool)) return {};
  return {{ToolScopeKey(tool), fmt::format("{} · all calls", tool)}};
}

const std::vector<ApprovalScope>& CallScopes::Get() {
  // The optional tells "not built yet" from "built and empty", so an empty list is not built
  // again.
  if (!scopes_) {
    scopes_ = args_ ? ApprovalScopes(tool_, *args_, dir_) : std::vector<ApprovalScope>{};
  }
  return *scopes_;
}

}  // namespace lumect::agent
