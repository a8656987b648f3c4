/*
 * Turns a command line into one run of a command, a help or version text, an error with usage, or
 * a list of completions. Execute hands completion requests to Complete and raw commands to
 * executeRaw; for the rest it mirrors the RootSpec as a tree of parser commands, parses, and
 * merges the flags given at each level into one ParsedCommand of printed strings for the run
 * function. The parser writes into FlagStorage and CommandFlags by reference, so these objects
 * must keep their addresses until the values are read. Complete walks the words itself without the
 * parser. The usage printed after an error is cut out of the same help text.
 */
#include "cmd/lumect/root_command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"
#include "base/timefmt.h"
#include "cmd/lumect/startup.h"

namespace lumect::cli {
namespace {

using Kind = FlagSpec::Kind;

// Goes to the parser as its description; the help that users see is built by rootHelp from
// kLongHelp.
constexpr std::string_view kShortHelp = "AI coding agent for the terminal";
constexpr std::string_view kLongHelp =
    "lumect is a TUI for AI-assisted coding, supporting multiple LLM providers.";

// One command's own copy of the persistent flags (the parser cannot share an option between
// commands), and where each flag's value lands.
struct FlagStorage {
  // Points into PersistentFlags() or into the caller's CommandSpec, so both must outlive the
  // parse.
  const FlagSpec* spec = nullptr;
  CLI::Option* option = nullptr;
  // Holds the raw text of String, OptionalString and Duration flags; Bool uses flag and Int uses
  // number.
  std::string text;
  bool flag = false;
  int64_t number = 0;
};

struct CommandFlags {
  // Held by pointer because the parser keeps references to the fields of each FlagStorage, which
  // must not move when the vector grows.
  std::vector<std::unique_ptr<FlagStorage>> flags;
  // Set by this command's own -h; Execute also looks at the parents' copies.
  bool help = false;
  CLI::App* app = nullptr;
  const CommandSpec* spec = nullptr;     // null for the root
  const CommandFlags* parent = nullptr;  // null for the root
  std::string path;                      // "lumect history delete"
};

// Brings a duration into the one printed form used for defaults and given values, so "60s" becomes
// "1m0s". Text that does not parse is returned unchanged.
std::string durationDefault(const std::string& text) {
  auto d = base::ParseDuration(text);
  return d ? base::FormatDuration(*d) : text;
}

void addFlag(CommandFlags& cf, const FlagSpec& spec, char shorthand);

// Registers the command's own flags first, then the persistent flags that do not clash with them.
// The parser throws when a name is registered twice on one command, so a persistent flag with the
// same name is left out, and one with the same shorthand keeps only its long name.
void addFlags(CommandFlags& cf) {
  const std::vector<FlagSpec> none;
  // Refers to the command's own vector, not to a copy, because addFlag stores the address of each
  // spec.
  const auto& own = cf.spec ? cf.spec->flags : none;
  for (const auto& spec : own) addFlag(cf, spec, spec.shorthand);
  for (const auto& spec : PersistentFlags()) {
    auto sameName = [&](const FlagSpec& f) { return f.name == spec.name; };
    if (std::any_of(own.begin(), own.end(), sameName)) continue;
    // The command's own flag takes the shorthand here.
    auto sameShort = [&](const FlagSpec& f) {
      // Zero means no shorthand; without the first test, two flags that both lack one would count
      // as a clash.
      return f.shorthand && f.shorthand == spec.shorthand;
    };
    // With an own flag on -o, as an export command might have for --output, the persistent
    // --output-format stays usable on that command by its long name.
    addFlag(cf, spec, std::any_of(own.begin(), own.end(), sameShort) ? 0 : spec.shorthand);
  }
  cf.app->add_flag("-h,--help", cf.help, "help");
}

// Binds one option to a fresh FlagStorage according to its kind. The shorthand is passed apart
// from the spec because addFlags may drop it for this command while the shared spec keeps it.
void addFlag(CommandFlags& cf, const FlagSpec& spec, char shorthand) {
  {
    auto st = std::make_unique<FlagStorage>();
    st->spec = &spec;
    std::string names =
        shorthand ? fmt::format("-{},--{}", shorthand, spec.name) : fmt::format("--{}", spec.name);
    switch (spec.kind) {
      case Kind::Bool:
        st->option = cf.app->add_flag(names, st->flag, spec.help);
        break;
      case Kind::Int:
        st->option = cf.app->add_option(names, st->number, spec.help);
        break;
      case Kind::OptionalString:
        // Zero values are allowed, so the bare flag parses; givenValue then puts the spec's
        // noValue in its place.
        st->option = cf.app->add_option(names, st->text, spec.help)->expected(0, 1);
        break;
      case Kind::Duration:
        st->option = cf.app->add_option(names, st->text, spec.help)
                         ->check(CLI::Validator(
                             [](std::string& value) -> std::string {
                               // An empty string tells the parser that the value is valid, any
                               // other text becomes the parse error. The value stays as typed here
                               // and is brought into printed form by givenValue.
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
    // Moving the pointer leaves the FlagStorage where it is, so the references bound above stay
    // valid.
    cf.flags.push_back(std::move(st));
  }
}

// The value of a flag that was given on this command, in its printed form.
std::optional<std::string> givenValue(const FlagStorage& st) {
  // Tells a flag that was not given apart from one given with its default value; Execute adds only
  // the latter to changed.
  if (st.option->count() == 0) return std::nullopt;
  switch (st.spec->kind) {
    case Kind::Bool:
      // Reads the stored value rather than the mere presence, so "--no-web=false" gives "false"
      // and still counts as given.
      return std::string(st.flag ? "true" : "false");
    case Kind::Int:
      return std::to_string(st.number);
    case Kind::Duration:
      return durationDefault(st.text);
    case Kind::OptionalString: {
      const auto& results = st.option->results();
      // No result and an empty first result both mean that the flag came without a value.
      if (results.empty() || results.front().empty()) return st.spec->noValue;
      return results.front();
    }
    case Kind::String:
      return st.text;
  }
  return std::nullopt;
}

// The left column of a help row. Six spaces replace "  -x, " when there is no shorthand, so the
// long names line up.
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

// An empty default, "false" and "0" add nothing to the help line. Others are printed by kind:
// "text" of a String gives (default "text"), "60s" of a Duration gives (default 1m0s).
std::string defaultSuffix(const FlagSpec& f) {
  if (f.defaultValue.empty() || f.defaultValue == "false" || f.defaultValue == "0") return {};
  if (f.kind == Kind::String) return fmt::format(" (default \"{}\")", f.defaultValue);
  if (f.kind == Kind::Duration)
    return fmt::format(" (default {})", durationDefault(f.defaultValue));
  return fmt::format(" (default {})", f.defaultValue);
}

// Pads each left column to the widest one plus three spaces. With columns of 13 and 12 characters
// the gaps are 3 and 4, so the help texts start at the same position. The width is the maximum
// over these same rows, so the unsigned subtraction cannot wrap.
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

// The persistent flags as a command shows them: without those its own flags shadow, and without
// a shorthand one of its own flags takes.
std::vector<std::pair<std::string, std::string>> persistentRows(
    const std::vector<FlagSpec>& own = {}) {
  std::vector<std::pair<std::string, std::string>> rows;
  // Iterates over copies, since the shorthand may be cleared below and the shared list must stay
  // as it is.
  for (FlagSpec f : PersistentFlags()) {
    bool shadowed = false;
    for (const auto& o : own) {
      shadowed = shadowed || o.name == f.name;
      if (o.shorthand && o.shorthand == f.shorthand) f.shorthand = 0;
    }
    if (!shadowed) rows.emplace_back(flagColumn(f), f.help + defaultSuffix(f));
  }
  return rows;
}

// Unlike commandHelp, which keeps the order of the spec, this sorts the commands by name, with the
// built-in "help" among them. The -h and --version rows are written by hand because neither is in
// PersistentFlags().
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

// The path is passed in because a CommandSpec knows only its own name, not its parents. For a
// nested command with argsUsage "[id] [title]" the usage line reads "lumect history rename [id]
// [title] [flags]".
std::string commandHelp(const CommandSpec& c, const std::string& path) {
  std::string usage = path;
  if (!c.argsUsage.empty()) usage += " " + c.argsUsage;
  if (!c.subcommands.empty()) usage += " [command]";
  usage += " [flags]";
  std::string out =
      fmt::format("{}\n\nUsage:\n  {}\n", c.longHelp.empty() ? c.shortHelp : c.longHelp, usage);
  if (!c.aliases.empty()) {
    std::string names = c.name;
    for (const auto& a : c.aliases) names += ", " + a;
    out += fmt::format("\nAliases:\n  {}\n", names);
  }
  if (!c.example.empty()) out += fmt::format("\nExamples:\n  {}\n", c.example);
  if (!c.subcommands.empty()) {
    out += "\nAvailable Commands:\n";
    size_t width = 0;
    for (const auto& sub : c.subcommands) width = std::max(width, sub.name.size());
    for (const auto& sub : c.subcommands) {
      out += fmt::format("  {}{}{}\n", sub.name, std::string(width - sub.name.size() + 2, ' '),
                         sub.shortHelp);
    }
  }
  out += "\nFlags:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : c.flags) rows.emplace_back(flagColumn(f), f.help + defaultSuffix(f));
  rows.emplace_back("  -h, --help", "help for " + c.name);
  appendFlagTable(out, rows);
  out += "\nGlobal Flags:\n";
  // Passing the own flags keeps this table in step with what addFlags registers for the command.
  appendFlagTable(out, persistentRows(c.flags));
  return out;
}

// The command named by the words (each a name or alias of a subcommand of the one before), with
// its path; null for the root or an unknown name.
const CommandSpec* findCommand(const std::vector<CommandSpec>& commands,
                               const std::vector<std::string>& words, std::string* path) {
  const CommandSpec* found = nullptr;
  const std::vector<CommandSpec>* level = &commands;
  std::string p = "lumect";
  for (const auto& w : words) {
    const CommandSpec* next = nullptr;
    for (const auto& c : *level) {
      if (c.name == w || std::find(c.aliases.begin(), c.aliases.end(), w) != c.aliases.end()) {
        next = &c;
      }
    }
    // Stops at the first unknown word and keeps what was found so far: "history nosuch" yields
    // history, and only an unknown first word yields null.
    if (!next) break;
    found = next;
    // Uses the name even when the word was an alias, so "sessions rename" becomes "lumect history
    // rename" if sessions is an alias of history.
    p += " " + next->name;
    level = &next->subcommands;
  }
  if (path) *path = p;
  return found;
}

// Cuts at the first "Usage:" in the help, so a command's description must not contain that text
// itself.
std::string usageText(const RootSpec& spec, const CommandSpec* c, const std::string& path) {
  std::string help = c ? commandHelp(*c, path) : rootHelp(spec);
  // The usage is the help without its description.
  auto at = help.find("Usage:");
  return at == std::string::npos ? help : help.substr(at);
}

// A command that parses nothing itself: the words after its name are its arguments.
int executeRaw(const CommandSpec& c, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  const std::string path = "lumect " + c.name;
  // args[0] is the command's name, so the caller must pass a non-empty list. Only the word right
  // after the name is looked at; a later --help is passed on as an argument.
  if (args.size() > 1 && (args[1] == "-h" || args[1] == "--help")) {
    out << commandHelp(c, path);
    return 0;
  }
  ParsedCommand cmd;
  cmd.name = c.name;
  cmd.path = path;
  auto help = commandHelp(c, path);
  auto at = help.find("Usage:");
  cmd.usage = at == std::string::npos ? help : help.substr(at);
  // No flags are parsed for a raw command, so values holds the defaults alone and changed stays
  // empty, even when args contains words that look like persistent flags.
  for (const auto& f : PersistentFlags()) {
    cmd.values[f.name] =
        f.kind == Kind::Duration ? durationDefault(f.defaultValue) : f.defaultValue;
  }
  cmd.args.assign(args.begin() + 1, args.end());
  RunResult result = c.run(cmd);
  if (result.error) {
    err << "Error: " << result.error->Text() << "\n";
    if (result.usage) err << cmd.usage;
  }
  return result.status;
}

// The parser enters a command only at its name or an alias, so a command that no argument names
// is never reached and needs no options: building every command's copy of the flags was most of
// the start-up of a short run.
bool named(const CommandSpec& c, const std::vector<std::string>& args) {
  auto is = [&](const std::string& a) {
    return a == c.name || std::find(c.aliases.begin(), c.aliases.end(), a) != c.aliases.end();
  };
  return std::any_of(args.begin(), args.end(), is);
}

// Adds the commands depth first, each one before its children; reached() in Execute depends on
// this order. The parent must not be null, as its path begins the child's path.
void addCommands(std::vector<std::unique_ptr<CommandFlags>>& out, CLI::App& parentApp,
                 const CommandFlags* parent, const std::vector<CommandSpec>& specs,
                 const std::vector<std::string>& args) {
  for (const auto& c : specs) {
    auto cf = std::make_unique<CommandFlags>();
    cf->app = parentApp.add_subcommand(c.name, c.shortHelp);
    for (const auto& a : c.aliases) cf->app->alias(a);
    // Removes the parser's built-in help flag, which would clash with the -h,--help that addFlags
    // registers.
    cf->app->set_help_flag();
    // Words the parser does not know are collected instead of failing the parse; Execute later
    // sorts them into arguments and unknown flags.
    cf->app->allow_extras();
    cf->spec = &c;
    cf->parent = parent;
    cf->path = parent->path + " " + c.name;
    if (named(c, args)) addFlags(*cf);
    // Taken before the move, because cf is null afterwards; the object itself stays in place while
    // the recursion grows the vector.
    CommandFlags* raw = cf.get();
    out.push_back(std::move(cf));
    addCommands(out, *raw->app, raw, c.subcommands, args);
  }
}

}  // namespace

// The list is built on the first call and lives as long as the program, so FlagStorage may keep
// pointers into it. Defaults are in the form the user would type; a Duration is reformatted when
// it is shown or put into values.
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
       "Connect to a remote agent server (ws://host:port/ws?token=TOKEN); - reads the URL from "
       "standard input, and without the flag an interactive run uses LUMECT_CONNECT_URL, so the "
       "token need not appear in the process list"},
      {"serve-info-format", 0, Kind::String, "text",
       "Startup info output for --serve mode: text or json"},
      {"serve-idle-timeout", 0, Kind::Duration, "60s",
       "Auto-shutdown idle timeout for --serve mode (0 disables)"},
      {"acp", 0, Kind::Bool, "false", "Run as an ACP (Agent Client Protocol) agent over stdio"},
  };
  return flags;
}

// Splits the command on spaces, skipping empty pieces, so doubled spaces do no harm. An empty or
// unknown command gives the root help.
std::string HelpText(const RootSpec& spec, const std::string& command) {
  std::vector<std::string> words;
  for (size_t at = 0; at <= command.size();) {
    size_t sp = command.find(' ', at);
    if (sp == std::string::npos) sp = command.size();
    if (sp > at) words.push_back(command.substr(at, sp - at));
    at = sp + 1;
  }
  std::string path;
  if (const CommandSpec* c = findCommand(spec.commands, words, &path)) return commandHelp(*c, path);
  return rootHelp(spec);
}

int Execute(const RootSpec& spec, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  // Comes before any parsing, since the words of a half-typed line may not form a valid command
  // line.
  if (!args.empty() && (args.front() == "__complete" || args.front() == "__completeNoDesc")) {
    return Complete(spec, std::vector<std::string>(args.begin() + 1, args.end()),
                    args.front() == "__complete", out);
  }
  if (!args.empty()) {
    for (const auto& c : spec.commands) {
      // A raw command is recognized only as the very first argument and only by its name. After a
      // persistent flag, or under an alias, it goes through the parser like the others.
      if (c.rawArgs && c.name == args.front()) return executeRaw(c, args, out, err);
    }
  }
  CLI::App app(std::string(kShortHelp), "lumect");
  app.set_help_flag();
  app.allow_extras();
  bool version = false;
  app.add_flag("--version", version, "version for lumect");

  std::vector<std::unique_ptr<CommandFlags>> commands;
  auto root = std::make_unique<CommandFlags>();
  root->app = &app;
  root->path = "lumect";
  addFlags(*root);
  // The root must be the first entry: reached() falls back to it, and the commands added next keep
  // a pointer to it as their parent.
  commands.push_back(std::move(root));
  addCommands(commands, app, commands.front().get(), spec.commands, args);
  std::vector<std::string> helpArgs;
  // Not put into commands, so reached() does not report it and its case is tested apart below.
  CLI::App* helpCmd = app.add_subcommand("help", "Help about any command");
  helpCmd->allow_extras();

  // The parser takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The deepest subcommand the parser reached (children come after their parents), else the root.
  auto reached = [&commands]() -> const CommandFlags* {
    const CommandFlags* found = commands.front().get();
    // The last parsed entry wins. For "history rename" both are parsed, and rename comes later in
    // the list.
    for (const auto& cf : commands) {
      if (cf->spec && cf->app->parsed()) found = cf.get();
    }
    return found;
  };
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // The parse may have stopped half way; the usage shown is that of the deepest command entered
    // before the error.
    const CommandFlags* at = reached();
    err << "Error: " << e.what() << "\n" << usageText(spec, at->spec, at->path);
    return 1;
  }
  const CommandFlags* chosen = reached();

  if (helpCmd->parsed()) {
    // "help exec": the topic may reach the parser as the subcommand itself.
    auto rest = helpCmd->remaining();
    std::string topic;
    for (const auto& w : rest) topic += (topic.empty() ? "" : " ") + w;
    // Drops the leading "lumect " from the path, since HelpText expects words such as "history
    // rename".
    if (topic.empty() && chosen->spec) topic = chosen->path.substr(std::string("lumect ").size());
    out << HelpText(spec, topic);
    return 0;
  }
  // Each level has its own -h, so "lumect --help exec" sets the root's flag and still shows the
  // help of exec. This runs before the checks on arguments and unknown flags, so help wins over
  // those mistakes, though not over a parse error.
  for (const CommandFlags* cf = chosen; cf; cf = cf->parent) {
    if (cf->help) {
      out << (chosen->spec ? commandHelp(*chosen->spec, chosen->path) : rootHelp(spec));
      return 0;
    }
  }
  // With a subcommand chosen, --version does not print the version and the command goes on.
  if (version && chosen->spec == nullptr) {
    out << "lumect version " << kVersion << "\n";
    return 0;
  }

  ParsedCommand cmd;
  cmd.name = chosen->spec ? chosen->spec->name : "lumect";
  cmd.path = chosen->path;
  cmd.usage = usageText(spec, chosen->spec, chosen->path);
  // Every persistent flag and every own flag of the chosen command gets an entry, given or not. An
  // own flag with the same name as a persistent one comes second, so its default stands.
  for (const auto& f : PersistentFlags()) {
    cmd.values[f.name] =
        f.kind == Kind::Duration ? durationDefault(f.defaultValue) : f.defaultValue;
  }
  if (chosen->spec) {
    for (const auto& f : chosen->spec->flags) {
      cmd.values[f.name] =
          f.kind == Kind::Duration ? durationDefault(f.defaultValue) : f.defaultValue;
    }
  }
  // A persistent flag counts wherever it was given: before or after the subcommand's name.
  std::vector<const CommandFlags*> chain;
  // Root first, so that the deeper command overwrites in the loop below: "-m a exec -m b" leaves
  // model at "b". A parent's own flag also lands in values, but only when it was given.
  for (const CommandFlags* cf = chosen; cf; cf = cf->parent) chain.insert(chain.begin(), cf);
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
      // A lone "-" counts as a positional argument; a longer word that begins with a dash, such as
      // "-5", is refused.
      if (a.size() > 1 && a.front() == '-') {
        err << "Error: unknown flag: " << a << "\n" << cmd.usage;
        return 1;
      }
      cmd.args.push_back(a);
    }
  }
  // The root takes no positional arguments, so a leftover word here can only be a command name
  // that matched nothing.
  if (!chosen->spec && !cmd.args.empty()) {
    err << "Error: unknown command " << base::Quote(cmd.args.front()) << " for \"lumect\"\n"
        << cmd.usage;
    return 1;
  }
  if (chosen->spec) {
    const CommandSpec& c = *chosen->spec;
    // When argCount is set it decides alone and takesArgs is not consulted. Equal bounds such as
    // {2, 2} report an exact number; {0, 1} with two arguments reports "accepts at most 1 arg(s),
    // received 2".
    if (c.argCount) {
      const size_t n = cmd.args.size();
      std::string problem;
      if (c.argCount->min == c.argCount->max && n != c.argCount->min) {
        problem = fmt::format("accepts {} arg(s), received {}", c.argCount->min, n);
      } else if (n < c.argCount->min) {
        problem = fmt::format("requires at least {} arg(s), only received {}", c.argCount->min, n);
      } else if (n > c.argCount->max) {
        problem = fmt::format("accepts at most {} arg(s), received {}", c.argCount->max, n);
      }
      if (!problem.empty()) {
        err << "Error: " << problem << "\n" << cmd.usage;
        return 1;
      }
    } else if (!c.takesArgs && !cmd.args.empty()) {
      // An argument the command does not take would otherwise be dropped without a word.
      err << "Error: unexpected argument " << base::Quote(cmd.args.front()) << ": " << cmd.path
          << " takes no arguments\n"
          << cmd.usage;
      return 1;
    }
    for (const auto& group : c.exclusiveFlags) {
      std::vector<std::string> set;
      for (const auto& name : group) {
        // Looks at whether the flag was given, not at its value, so "--all=false" also counts
        // against the group.
        if (cmd.changed.contains(name)) set.push_back(name);
      }
      if (set.size() > 1) {
        err << fmt::format(
                   "Error: if any flags in the group [{}] are set none of the others can be; [{}] "
                   "were all set\n",
                   fmt::join(group, " "), fmt::join(set, " "))
            << cmd.usage;
        return 1;
      }
    }
  }
  const RunFunc& run = chosen->spec ? chosen->spec->run : spec.run;
  // This comes after the argument checks, so a stray word after a grouping command is an error
  // rather than a request for help. A root without a run function prints nothing and succeeds.
  if (!run) {
    // A command that only groups others shows its help.
    if (chosen->spec) out << commandHelp(*chosen->spec, chosen->path);
    return 0;
  }
  RunResult result = run(cmd);
  if (result.error) {
    err << "Error: " << result.error->Text() << "\n";
    if (result.usage) err << cmd.usage;
  }
  return result.status;
}

int Complete(const RootSpec& spec, const std::vector<std::string>& args, bool withDescriptions,
             std::ostream& out) {
  const std::string toComplete = args.empty() ? std::string() : args.back();
  // Without arguments the word being completed is empty and nothing comes before it; the offset of
  // 0 keeps the range valid in that case.
  const std::vector<std::string> before(args.begin(), args.end() - (args.empty() ? 0 : 1));

  // Walks the words before the one being completed: subcommand names, flags (with the value of
  // one that takes a value) and positional arguments.
  const std::vector<CommandSpec>* level = &spec.commands;
  const CommandSpec* command = nullptr;
  // Unlike in Execute, no defaults are filled in: completers see only the flags recorded during
  // the walk.
  ParsedCommand cmd;
  cmd.name = "lumect";
  cmd.path = "lumect";
  // Reads command by reference, so the result depends on how far the walk has come. The own flags
  // come first: after a command with its own -o, that flag is found rather than --output-format.
  auto findFlag = [&](std::string_view word) -> const FlagSpec* {
    auto match = [&](const FlagSpec& f) {
      if (word.starts_with("--")) return word.substr(2) == f.name;
      return word.size() == 2 && word[0] == '-' && f.shorthand == word[1];
    };
    if (command) {
      for (const auto& f : command->flags) {
        if (match(f)) return &f;
      }
    }
    for (const auto& f : PersistentFlags()) {
      if (match(f)) return &f;
    }
    return nullptr;
  };
  const FlagSpec* pendingValue = nullptr;
  for (const auto& w : before) {
    if (pendingValue) {
      cmd.values[pendingValue->name] = w;
      cmd.changed.insert(pendingValue->name);
      pendingValue = nullptr;
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      // The value is part of the word, so the next word is not taken for it. The flag is not
      // recorded in cmd.
      if (w.find('=') != std::string::npos) continue;
      const FlagSpec* f = findFlag(w);
      // These kinds take the next word as their value. A Bool or an OptionalString does not, and
      // is recorded at once with "true" or its noValue.
      if (f && (f->kind == Kind::String || f->kind == Kind::Int || f->kind == Kind::Duration)) {
        pendingValue = f;
      } else if (f) {
        cmd.values[f->name] = f->kind == Kind::Bool ? "true" : f->noValue;
        cmd.changed.insert(f->name);
      }
      continue;
    }
    const CommandSpec* sub = nullptr;
    // Once a positional argument was seen, later words are arguments too, even when they equal a
    // subcommand's name.
    if (cmd.args.empty()) {
      for (const auto& c : *level) {
        if (c.name == w || std::find(c.aliases.begin(), c.aliases.end(), w) != c.aliases.end()) {
          sub = &c;
        }
      }
    }
    if (sub) {
      command = sub;
      level = &sub->subcommands;
      cmd.name = sub->name;
      cmd.path += " " + sub->name;
      continue;
    }
    cmd.args.push_back(w);
  }

  std::vector<std::string> candidates;
  int directive = 0;
  // The command's own completer comes first, then the root's. Null means that there is none for
  // this flag.
  auto flagCompleter = [&](const std::string& name) -> const CompleteFunc* {
    if (command) {
      auto it = command->flagCompletions.find(name);
      if (it != command->flagCompletions.end()) return &it->second;
    }
    auto it = spec.flagCompletions.find(name);
    return it != spec.flagCompletions.end() ? &it->second : nullptr;
  };
  std::string prefix = toComplete;  // what candidates must begin with
  std::string valuePrefix;          // put before each candidate ("--flag=")
  const FlagSpec* valueOf = pendingValue;
  // For "--notify=o" the flag is "--notify", valuePrefix is "--notify=" and prefix is "o", so the
  // candidate "on" is printed as "--notify=on". If a flag is already waiting for its value, the
  // whole word is that value and is not split.
  if (!valueOf && toComplete.starts_with("-") && toComplete.find('=') != std::string::npos) {
    const size_t eq = toComplete.find('=');
    valueOf = findFlag(toComplete.substr(0, eq));
    valuePrefix = toComplete.substr(0, eq + 1);
    prefix = toComplete.substr(eq + 1);
  }
  if (valueOf) {
    // A flag without a completer leaves the list empty and the directive at 0, so the shell may
    // offer file names, as for --cwd.
    if (const CompleteFunc* f = flagCompleter(valueOf->name)) {
      candidates = (*f)(cmd, prefix);
      directive = kCompleteNoFileComp;
    }
  } else if (toComplete.starts_with("-")) {
    auto offer = [&](const FlagSpec& f) { candidates.push_back("--" + f.name + "\t" + f.help); };
    if (command) {
      for (const auto& f : command->flags) offer(f);
    }
    for (const auto& f : PersistentFlags()) {
      if (!command || std::none_of(command->flags.begin(), command->flags.end(),
                                   [&](const FlagSpec& o) { return o.name == f.name; })) {
        offer(f);
      }
    }
    directive = kCompleteNoFileComp;
  } else {
    if (cmd.args.empty()) {
      for (const auto& c : *level) candidates.push_back(c.name + "\t" + c.shortHelp);
    }
    if (command && command->completeArgs) {
      auto more = command->completeArgs(cmd, prefix);
      candidates.insert(candidates.end(), more.begin(), more.end());
      directive = kCompleteNoFileComp;
    } else if (!candidates.empty() || (command && !command->takesArgs && !command->argCount)) {
      directive = kCompleteNoFileComp;
    }
  }
  for (const auto& c : candidates) {
    // Filtering here lets a completer return its whole list and ignore the prefix it was given.
    if (!c.starts_with(prefix)) continue;
    std::string line = valuePrefix + c;
    // A candidate without a tab has no description and is kept whole.
    if (!withDescriptions) line = line.substr(0, line.find('\t'));
    // A line feed in a description would start a candidate of its own.
    std::replace(line.begin(), line.end(), '\n', ' ');
    out << line << "\n";
  }
  out << ":" << directive << "\n";
  return 0;
}

}  // namespace lumect::cli
