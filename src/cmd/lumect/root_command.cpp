#include "cmd/lumect/root_command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <ostream>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/timefmt.h"
#include "cmd/lumect/startup.h"

namespace lumect::cli {
namespace {

using Kind = FlagSpec::Kind;

constexpr std::string_view kShortHelp = "AI coding agent for the terminal";
constexpr std::string_view kLongHelp =
    "lumect is a TUI for AI-assisted coding, supporting multiple LLM providers.";

// One command's own copy of the persistent flags (the parser cannot share an option between
// commands), and where each flag's value lands.
struct FlagStorage {
  const FlagSpec* spec = nullptr;
  CLI::Option* option = nullptr;
  std::string text;
  bool flag = false;
  int64_t number = 0;
};

struct CommandFlags {
  std::vector<std::unique_ptr<FlagStorage>> flags;
  bool help = false;
  CLI::App* app = nullptr;
  const CommandSpec* spec = nullptr;  // null for the root
};

std::string durationDefault(const std::string& text) {
  auto d = base::ParseDuration(text);
  return d ? base::FormatDuration(*d) : text;
}

void addFlags(CommandFlags& cf, const std::vector<FlagSpec>& list) {
  for (const auto& spec : list) {
    auto st = std::make_unique<FlagStorage>();
    st->spec = &spec;
    std::string names = spec.shorthand ? fmt::format("-{},--{}", spec.shorthand, spec.name)
                                       : fmt::format("--{}", spec.name);
    switch (spec.kind) {
      case Kind::Bool:
        st->option = cf.app->add_flag(names, st->flag, spec.help);
        break;
      case Kind::Int:
        st->option = cf.app->add_option(names, st->number, spec.help);
        break;
      case Kind::OptionalString:
        st->option = cf.app->add_option(names, st->text, spec.help)->expected(0, 1);
        break;
      case Kind::Duration:
        st->option = cf.app->add_option(names, st->text, spec.help)
                         ->check(CLI::Validator(
                             [](std::string& value) -> std::string {
                               auto d = base::ParseDuration(value);
                               if (!d) return "invalid duration " + value + ": " + d.error().Text();
                               return {};
                             },
                             "DURATION"));
        break;
      case Kind::String:
        st->option = cf.app->add_option(names, st->text, spec.help);
        break;
    }
    cf.flags.push_back(std::move(st));
  }
}

void addFlags(CommandFlags& cf) {
  addFlags(cf, PersistentFlags());
  if (cf.spec) addFlags(cf, cf.spec->flags);
  cf.app->add_flag("-h,--help", cf.help, "help");
}

// The value of a flag that was given on this command, in its printed form.
std::optional<std::string> givenValue(const FlagStorage& st) {
  if (st.option->count() == 0) return std::nullopt;
  switch (st.spec->kind) {
    case Kind::Bool:
      return std::string(st.flag ? "true" : "false");
    case Kind::Int:
      return std::to_string(st.number);
    case Kind::Duration:
      return durationDefault(st.text);
    case Kind::OptionalString: {
      const auto& results = st.option->results();
      if (results.empty() || results.front().empty()) return st.spec->noValue;
      return results.front();
    }
    case Kind::String:
      return st.text;
  }
  return std::nullopt;
}

std::string flagColumn(const FlagSpec& f) {
  std::string head = f.shorthand ? fmt::format("  -{}, --{}", f.shorthand, f.name)
                                 : fmt::format("      --{}", f.name);
  switch (f.kind) {
    case Kind::String:
      return head + " string";
    case Kind::OptionalString:
      return head + fmt::format(" string[=\"{}\"]", f.noValue);
    case Kind::Int:
      return head + " int";
    case Kind::Duration:
      return head + " duration";
    case Kind::Bool:
      return head;
  }
  return head;
}

std::string defaultSuffix(const FlagSpec& f) {
  if (f.defaultValue.empty() || f.defaultValue == "false" || f.defaultValue == "0") return {};
  if (f.kind == Kind::String) return fmt::format(" (default \"{}\")", f.defaultValue);
  if (f.kind == Kind::Duration)
    return fmt::format(" (default {})", durationDefault(f.defaultValue));
  return fmt::format(" (default {})", f.defaultValue);
}

void appendFlagTable(std::string& out,
                     const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [col, _] : rows) width = std::max(width, col.size());
  for (const auto& [col, help] : rows) {
    out += col;
    out.append(width - col.size() + 3, ' ');
    out += help;
    out += '\n';
  }
}

std::vector<std::pair<std::string, std::string>> persistentRows() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : PersistentFlags())
    rows.emplace_back(flagColumn(f), f.help + defaultSuffix(f));
  return rows;
}

std::string rootHelp(const RootSpec& spec) {
  std::string out =
      fmt::format("{}\n\nUsage:\n  lumect [flags]\n  lumect [command]\n\n", kLongHelp);
  out += "Available Commands:\n";
  size_t width = 4;  // "help"
  for (const auto& c : spec.commands) width = std::max(width, c.name.size());
  auto row = [&](const std::string& name, const std::string& help) {
    out += fmt::format("  {}{}{}\n", name, std::string(width - name.size() + 2, ' '), help);
  };
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& c : spec.commands) listed.emplace_back(c.name, c.shortHelp);
  listed.emplace_back("help", "Help about any command");
  std::sort(listed.begin(), listed.end());
  for (const auto& [name, help] : listed) row(name, help);
  out += "\nFlags:\n";
  auto rows = persistentRows();
  rows.emplace_back("  -h, --help", "help for lumect");
  rows.emplace_back("      --version", "version for lumect");
  appendFlagTable(out, rows);
  out += "\nUse \"lumect [command] --help\" for more information about a command.\n";
  return out;
}

std::string commandHelp(const CommandSpec& c) {
  std::string out = fmt::format("{}\n\nUsage:\n  lumect {} [flags]\n\nFlags:\n",
                                c.longHelp.empty() ? c.shortHelp : c.longHelp, c.name);
  std::vector<std::pair<std::string, std::string>> own;
  for (const auto& f : c.flags) own.emplace_back(flagColumn(f), f.help + defaultSuffix(f));
  own.emplace_back("  -h, --help", "help for " + c.name);
  appendFlagTable(out, own);
  out += "\nGlobal Flags:\n";
  appendFlagTable(out, persistentRows());
  return out;
}

std::string usageText(const RootSpec& spec, const CommandSpec* c) {
  std::string help = c ? commandHelp(*c) : rootHelp(spec);
  // The usage is the help without its description.
  auto at = help.find("Usage:");
  return at == std::string::npos ? help : help.substr(at);
}

}  // namespace

const std::vector<FlagSpec>& PersistentFlags() {
  static const std::vector<FlagSpec> flags = {
      {"model", 'm', Kind::String, "", "Model ID override"},
      {"provider", 'p', Kind::String, "",
       "Provider type (codex, openai, anthropic, bedrock, deepseek, qwen, minimax, glm, doubao, "
       "mimo, openrouter, vllm, sglang, ollama)"},
      {"api-key", 0, Kind::String, "", "API key override"},
      {"base-url", 0, Kind::String, "", "Base URL override (for OpenAI-compatible APIs)"},
      {"unsafe-auto-allow", 0, Kind::Bool, "false",
       "Bypass all permission checks and auto-execute everything (DANGEROUS)"},
      {"resume", 0, Kind::String, "", "Resume a previous session by ID or prefix"},
      {"fork", 0, Kind::String, "",
       "Fork from a previous session, starting a new trajectory with its history"},
      {"notify", 0, Kind::String, "",
       "Notification mode: 'on' (default, notify when unfocused), 'always', or 'off'"},
      {"save-data", 0, Kind::Bool, "false", "Reduce bandwidth: compact context 20% earlier"},
      {"no-web", 0, Kind::Bool, "false", "Disable web search and URL fetching tools"},
      {"worktree", 'w', Kind::OptionalString, "",
       "Run session in an isolated git worktree (optional branch name)", "auto"},
      {"sandbox", 0, Kind::Bool, "false",
       "Run session in an isolated sandbox filesystem (no access to your files)"},
      {"sandbox-memory", 0, Kind::String, "",
       "Maximum memory per sandboxed shell command (e.g. 512M, 2G)"},
      {"cwd", 0, Kind::String, "", "Start in a specific working directory"},
      {"prompt", 0, Kind::String, "",
       "Run non-interactively with the given prompt (headless mode)"},
      {"output-format", 'o', Kind::String, "text",
       "Output format for headless mode: text (streaming) or json (structured)"},
      {"max-turns", 0, Kind::Int, "0", "Maximum agent turns in headless mode (0 = unlimited)"},
      {"dangerously-auto-approve", 0, Kind::Bool, "false",
       "Auto-approve all tool calls in headless mode (DANGEROUS)"},
      {"serve", 0, Kind::Bool, "false", "Start as a remote agent server (WebSocket)"},
      {"port", 0, Kind::Int, "0", "Port for --serve mode (0 = random available port)"},
      {"connect", 0, Kind::String, "",
       "Connect to a remote agent server (ws://host:port/ws?token=TOKEN)"},
      {"serve-info-format", 0, Kind::String, "text",
       "Startup info output for --serve mode: text or json"},
      {"serve-idle-timeout", 0, Kind::Duration, "60s",
       "Auto-shutdown idle timeout for --serve mode (0 disables)"},
      {"acp", 0, Kind::Bool, "false", "Run as an ACP (Agent Client Protocol) agent over stdio"},
  };
  return flags;
}

std::string HelpText(const RootSpec& spec, const std::string& command) {
  for (const auto& c : spec.commands) {
    if (c.name == command) return commandHelp(c);
  }
  return rootHelp(spec);
}

int Execute(const RootSpec& spec, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  CLI::App app(std::string(kShortHelp), "lumect");
  app.set_help_flag();
  app.allow_extras();
  bool version = false;
  app.add_flag("--version", version, "version for lumect");

  std::vector<std::unique_ptr<CommandFlags>> commands;
  auto root = std::make_unique<CommandFlags>();
  root->app = &app;
  addFlags(*root);
  commands.push_back(std::move(root));
  for (const auto& c : spec.commands) {
    auto cf = std::make_unique<CommandFlags>();
    cf->app = app.add_subcommand(c.name, c.shortHelp);
    cf->app->set_help_flag();
    cf->app->allow_extras();
    cf->spec = &c;
    addFlags(*cf);
    commands.push_back(std::move(cf));
  }
  std::vector<std::string> helpArgs;
  CLI::App* helpCmd = app.add_subcommand("help", "Help about any command");
  helpCmd->allow_extras();

  // The parser takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The subcommand the parser reached, else the root.
  auto reached = [&commands]() -> const CommandFlags* {
    for (const auto& cf : commands) {
      if (cf->spec && cf->app->parsed()) return cf.get();
    }
    return commands.front().get();
  };
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\n" << usageText(spec, reached()->spec);
    return 1;
  }
  const CommandFlags* chosen = reached();

  if (helpCmd->parsed()) {
    // "help exec": the topic may reach the parser as the subcommand itself.
    auto rest = helpCmd->remaining();
    std::string topic = !rest.empty()  ? rest.front()
                        : chosen->spec ? chosen->spec->name
                                       : std::string();
    out << HelpText(spec, topic);
    return 0;
  }
  if (commands.front()->help || chosen->help) {
    out << HelpText(spec, chosen->spec ? chosen->spec->name : std::string());
    return 0;
  }
  if (version && chosen->spec == nullptr) {
    out << "lumect version " << kVersion << "\n";
    return 0;
  }

  ParsedCommand cmd;
  cmd.name = chosen->spec ? chosen->spec->name : "lumect";
  cmd.path = chosen->spec ? "lumect " + chosen->spec->name : "lumect";
  cmd.usage = usageText(spec, chosen->spec);
  for (const auto& f : PersistentFlags()) {
    cmd.values[f.name] =
        f.kind == Kind::Duration ? durationDefault(f.defaultValue) : f.defaultValue;
  }
  if (chosen->spec) {
    for (const auto& f : chosen->spec->flags) cmd.values[f.name] = f.defaultValue;
  }
  // A persistent flag counts wherever it was given: before or after the subcommand's name.
  std::vector<const CommandFlags*> chain = {commands.front().get()};
  if (chosen != commands.front().get()) chain.push_back(chosen);
  for (const auto* cf : chain) {
    for (const auto& st : cf->flags) {
      if (auto v = givenValue(*st)) {
        cmd.values[st->spec->name] = *v;
        cmd.changed.insert(st->spec->name);
      }
    }
  }
  // Extras are allowed for positional arguments only.
  for (const auto* cf : chain) {
    for (const auto& a : cf->app->remaining()) {
      if (a.size() > 1 && a.front() == '-') {
        err << "Error: unknown flag: " << a << "\n" << cmd.usage;
        return 1;
      }
      cmd.args.push_back(a);
    }
  }
  if (!chosen->spec && !cmd.args.empty()) {
    err << "Error: unknown command " << base::Quote(cmd.args.front()) << " for \"lumect\"\n"
        << cmd.usage;
    return 1;
  }
  // An argument the command does not take would otherwise be dropped without a word.
  if (chosen->spec && !chosen->spec->takesArgs && !cmd.args.empty()) {
    err << "Error: unexpected argument " << base::Quote(cmd.args.front()) << ": " << cmd.path
        << " takes no arguments\n"
        << cmd.usage;
    return 1;
  }
  const RunFunc& run = chosen->spec ? chosen->spec->run : spec.run;
  if (!run) return 0;
  RunResult result = run(cmd);
  if (result.error) {
    err << "Error: " << result.error->Text() << "\n";
    if (result.usage) err << cmd.usage;
  }
  return result.status;
}

}  // namespace lumect::cli
