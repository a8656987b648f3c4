/*
 * Reads a workflow file into a configuration and a prompt template, and later fills that template
 * for a task. ParseConfig splits the text, decodes the front matter, fills in defaults and then
 * parses the rest as the template; the first failure ends the work, wrapped with the step it came
 * from. RenderPrompt runs the parsed template over the values PromptData gathers.
 */
#include "pdash/workflow.h"

#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/yaml.h"

namespace lumect::pdash {

namespace {

base::Status DecodeConfig(std::string_view frontMatter, Config& cfg) {
  LUMECT_TRY_ASSIGN(YAML::Node doc, base::yaml::Load(frontMatter));
  // Empty front matter is accepted: cfg stays untouched and ParseConfig then supplies the
  // defaults.
  if (!doc.IsDefined() || doc.IsNull()) return base::Ok();
  if (!doc.IsMap()) return base::Failf("the front matter is not a mapping");
  base::yaml::Reader r(doc);
  r.Section("tracker", [&](base::yaml::Reader& s) {
    s.Text("kind", cfg.Tracker.Kind);
    s.Text("path", cfg.Tracker.Path);
    s.Number("project", cfg.Tracker.Project, "an integer");
    s.Text("repo", cfg.Tracker.Repo);
    s.List("active_states", cfg.Tracker.ActiveStates);
    s.List("terminal_states", cfg.Tracker.TerminalStates);
  });
  r.Section("orchestrator", [&](base::yaml::Reader& s) {
    s.Duration("poll_interval", cfg.Orchestrator.PollInterval);
    s.Number("max_concurrent", cfg.Orchestrator.MaxConcurrent, "an integer");
    s.Number("max_turns", cfg.Orchestrator.MaxTurns, "an integer");
  });
  r.Section("agent", [&](base::yaml::Reader& s) {
    s.Text("provider", cfg.Agent.Provider);
    s.Text("model", cfg.Agent.Model);
  });
  LUMECT_TRY(r.Finish());
  // Zero passes this check because ParseConfig replaces it with the default afterwards.
  if (cfg.Orchestrator.PollInterval < std::chrono::nanoseconds::zero())
    return base::Failf("orchestrator.poll_interval must be positive, not {}",
                       base::FormatDuration(cfg.Orchestrator.PollInterval));
  return base::Ok();
}

}  // namespace

base::Result<Workflow> ParseConfigFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(base::Wrap(std::move(data).error(), "reading config file"));
  return ParseConfig(*data);
}

base::Result<Workflow> ParseConfig(std::string_view data) {
  if (!data.starts_with("---\n"))
    return base::Failf("config file must start with YAML frontmatter (---)");
  std::string_view rest = data.substr(4);
  std::string_view frontMatter, body;
  // The first closing line ends the front matter, so later "---" lines belong to the prompt. For
  // "---\nagent: {}\n---\nHi" the match is at 9 in rest, and the body starts at 9 + 5 = 14 with
  // "Hi".
  if (size_t close = rest.find("\n---\n"); close != std::string_view::npos) {
    frontMatter = rest.substr(0, close);
    body = rest.substr(close + 5);
  } else if (rest.ends_with("\n---")) {
    // A closing line at the very end without a newline leaves the body, and so the prompt text,
    // empty.
    frontMatter = rest.substr(0, rest.size() - 4);
  } else {
    return base::Failf("config file missing closing frontmatter delimiter (---)");
  }
  Workflow wf;
  if (auto st = DecodeConfig(frontMatter, wf.config); !st)
    return base::Fail(base::Wrap(std::move(st).error(), "parsing frontmatter"));
  auto& o = wf.config.Orchestrator;
  // Defaults come after decoding, so a value written as 0 is treated like one left out. A negative
  // MaxTurns is kept, since it means no limit.
  if (o.PollInterval == std::chrono::nanoseconds::zero()) o.PollInterval = kDefaultPollInterval;
  if (o.MaxConcurrent == 0) o.MaxConcurrent = kDefaultMaxConcurrent;
  if (o.MaxTurns == 0) o.MaxTurns = kDefaultMaxTurns;
  auto prompt = tmpl::Template::Parse("prompt", base::TrimSpace(body));
  if (!prompt) return base::Fail(base::Wrap(std::move(prompt).error(), "parsing prompt template"));
  wf.prompt = std::move(*prompt);
  return wf;
}

// The names given here are the ones a prompt template refers to, so renaming one breaks workflow
// files that use it.
tmpl::Value PromptData(const Task& task, int attempt) {
  tmpl::Value issue =
      tmpl::Value::Record("Task", {
                                      {"ID", task.ID},
                                      {"Title", task.Title},
                                      {"Body", task.Body},
                                      {"State", task.State.Text()},
                                      {"Assignee", task.Assignee},
                                      {"URL", task.URL},
                                      {"Labels", tmpl::Value::StringList(task.Labels)},
                                      {"Priority", task.Priority},
                                      {"Meta", tmpl::Value::StringMap(task.Meta)},
                                  });
  return tmpl::Value::Record("PromptContext", {{"Issue", std::move(issue)}, {"Attempt", attempt}});
}

base::Result<std::string> RenderPrompt(const tmpl::Template& prompt, const Task& task,
                                       int attempt) {
  std::string out;
  auto st = prompt.Execute(out, PromptData(task, attempt));
  // On failure, whatever was already written to out is dropped and only the error is returned.
  if (!st) return base::Fail(base::Wrap(std::move(st).error(), "rendering prompt"));
  return out;
}

}  // namespace lumect::pdash
