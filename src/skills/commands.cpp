/*
 * Keeps the slash commands in a map and answers the lines whose command has a handler.
 * NewCommandRegistry fills the map from a fixed list and gives handlers to help and skills alone.
 * Handle and IsCommand both cut a line with splitLine, so they agree on the name it calls. The two
 * answers are put together at each call from the current map and skills registry, so later changes
 * show up in them.
 */
#include "skills/commands.h"

#include <fmt/format.h>

namespace lumect::skills {

namespace {

// The views point into the caller's line and are good only as long as it is. A false slash means
// an ordinary line; a lone "/" gives true with an empty name.
struct Split {
  bool slash = false;
  std::string_view name;
  std::string_view args;
};

// "/name args": split at the first blank (U+0020 only), nothing trimmed.
Split splitLine(std::string_view line) {
  if (!line.starts_with('/')) return {};
  std::string_view rest = line.substr(1);
  size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return {true, rest, {}};
  // "/model gpt-4o" gives "model" and "gpt-4o". "/ help" gives an empty name, and a tab stays part
  // of the name, so neither "/ help" nor "/help" followed by a tab calls help.
  return {true, rest.substr(0, blank), rest.substr(blank + 1)};
}

// The order here is free, as the map sorts by name. Names must be unique: a later row would
// replace an earlier one.
constexpr std::pair<std::string_view, std::string_view> kBuiltins[] = {
    {"settings", "Configure automatic update checks"},
    {"update", "Check for updates and install the latest version"},
    {"help", "Show available commands"},
    {"skills", "List available skills"},
    {"btw", "Add context without triggering a response"},
    {"fork", "Fork this session for resuming in another terminal"},
    {"clear", "Clear conversation history"},
    {"compact", "Toggle compact mode for tool output"},
    {"plan", "Toggle plan mode (read-only exploration and planning)"},
    {"cron", "Set up recurring prompts: /cron <interval> <prompt> | /cron list | /cron stop <id>"},
    {"init", "Detect project and generate AGENTS.md"},
    {"doctor", "Run environment diagnostics"},
    {"vim", "Toggle vim keybindings for the input textarea"},
    {"editor", "Edit the current prompt with $VISUAL or $EDITOR (Ctrl+G)"},
    {"trace", "Print session diagnostic info (ID, file path, stats)"},
    {"history", "Browse past conversation sessions"},
    {"subagents", "Browse and switch between subagent conversations"},
    {"lumect-secrets", "Configure project or global secrets (.env)"},
    {"bypass-secrets", "Disable secret detection for this session"},
    {"model", "Switch model: /model opens selector, /model <name> switches directly"},
    {"models", "Browse models (alias for /model)"},
    {"cost", "Show session cost breakdown"},
    {"recap", "Show session summary and statistics"},
    {"effort", "Set reasoning effort level: /effort <level>"},
    {"export", "Export conversation to markdown or JSON"},
};

}  // namespace

std::unique_ptr<CommandRegistry> NewCommandRegistry(std::shared_ptr<Registry> skills) {
  auto r = std::make_unique<CommandRegistry>(std::move(skills));
  // The object stays at its address when r is returned, so the handlers' plain pointer is good
  // while the registry lives. Copies from Get or All carry the same pointer and must not be called
  // after that.
  CommandRegistry* self = r.get();
  for (const auto& [name, desc] : kBuiltins) {
    Command c{std::string(name), std::string(desc), nullptr};
    // The registry owns its commands, so a handler may point back at it.
    if (name == "help") c.Handler = [self](const std::string&) { return self->helpText(); };
    if (name == "skills") c.Handler = [self](const std::string&) { return self->skillsText(); };
    r->Register(std::move(c));
  }
  return r;
}

// Replaces the whole entry, handler included: registering help without a handler would end its
// built-in answer.
void CommandRegistry::Register(Command cmd) {
  std::string name = cmd.Name;
  commands[name] = std::move(cmd);
}

std::optional<Command> CommandRegistry::Get(std::string_view name) const {
  auto it = commands.find(name);
  if (it == commands.end()) return std::nullopt;
  return it->second;
}

// False covers three cases: no slash, an unknown name, and a known command without a handler.
// IsCommand tells the last one from the others.
std::pair<std::string, bool> CommandRegistry::Handle(std::string_view line) const {
  Split s = splitLine(line);
  if (!s.slash) return {"", false};
  auto it = commands.find(s.name);
  if (it == commands.end() || !it->second.Handler) return {"", false};
  return {it->second.Handler(std::string(s.args)), true};
}

std::vector<Command> CommandRegistry::All() const {
  std::vector<Command> out;
  out.reserve(commands.size());
  for (const auto& [name, c] : commands) out.push_back(c);
  return out;
}

std::vector<std::string> CommandRegistry::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, c] : commands) out.push_back(name);
  return out;
}

bool CommandRegistry::IsCommand(std::string_view line) const {
  Split s = splitLine(line);
  return s.slash && commands.contains(s.name);
}

std::string CommandRegistry::helpText() const {
  std::string out = "Available commands:\n\n";
  for (const auto& [name, c] : commands) out += fmt::format("  /{} — {}\n", name, c.Description);
  // Written by hand because neither name is in the built-in table, so Handle and IsCommand do not
  // know them.
  out += "  /exit — Quit (also /quit)\n";
  out +=
      "\nKeys:\n"
      "  Esc        — Stop the running turn; with none running, quit\n"
      "  Ctrl+C     — Stop the running turn; else clear the prompt, or quit when it is empty\n"
      "  Shift+Tab  — Toggle plan mode\n"
      "  Alt+Enter  — New line in the prompt (also Shift+Enter)\n"
      "  Ctrl+X     — Expand or fold the newest tool output\n"
      "  Ctrl+G     — Edit the prompt in $VISUAL or $EDITOR\n";
  out += "\nType /<skill-name> to invoke a skill.";
  return out;
}

std::string CommandRegistry::skillsText() const {
  // A null skills registry reads as an empty one and gives the hint on where to add skills.
  std::vector<Skill> all = skills_ ? skills_->All() : std::vector<Skill>{};
  if (all.empty()) {
    return "No skills installed.\n\nAdd skills to:\n"
           "- `~/.config/lumect/skills/<name>/SKILL.md` (global)\n"
           "- `.lumect/skills/<name>/SKILL.md` (workspace)";
  }
  std::string out = "Available skills:\n\n";
  for (const Skill& s : all) {
    // Stays empty for the other sources, which are listed without a mark.
    std::string_view suffix;
    if (s.Source == "builtin") suffix = " (built-in)";
    if (s.Source == "workspace") suffix = " (workspace)";
    out += fmt::format("  /{} — {}{}\n", s.Name, s.Description, suffix);
  }
  // Each row ends in a line break; the last one is removed so the answer ends with text.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace lumect::skills
