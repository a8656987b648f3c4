#include "tools/compress_hook.h"

#include <mutex>
#include <vector>

#include "base/strings.h"

namespace lumect::tools {

FilteredOutput OutputFilter::FilterOutput(std::string_view, std::string_view, std::string_view,
                                          int) const {
  return {};
}

std::string OutputFilter::ScrubOutput(std::string_view text) const {
  if (text.empty()) return {};
  constexpr std::string_view kStderr = "STDERR: ";
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(start, nl - start);
    start = nl + 1;

    std::string_view line = base::TrimSpace(raw);
    bool stderrPrefix = line.starts_with(kStderr);
    std::string_view body = stderrPrefix ? base::TrimSpace(line.substr(kStderr.size())) : line;
    if (body.starts_with("[saved ") && (body.find("raw output") != std::string_view::npos ||
                                        body.find("vexil raw") != std::string_view::npos)) {
      std::string footer;
      if (size_t dot = body.find(". "); dot != std::string_view::npos) {
        footer = std::string(body.substr(0, dot)) + "]";
      } else {
        footer = std::string(body);
      }
      kept.push_back(stderrPrefix ? std::string(kStderr) + footer : footer);
      continue;
    }
    if (body.starts_with("[vexil] ") || body.starts_with("vexil: warning: ") ||
        body.starts_with("WARN  hash file exists but hook is missing")) {
      continue;
    }
    kept.emplace_back(raw);
  }
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += kept[i];
  }
  if (!joined.empty() && joined.back() == '\n') joined.pop_back();
  return std::string(base::TrimSpace(joined));
}

namespace {
std::mutex gFilterMu;
std::shared_ptr<const OutputFilter>& Installed() {
  static std::shared_ptr<const OutputFilter> filter;
  return filter;
}
}  // namespace

std::shared_ptr<const OutputFilter> CurrentOutputFilter() {
  std::lock_guard lock(gFilterMu);
  auto& f = Installed();
  if (!f) f = std::make_shared<OutputFilter>();
  return f;
}

std::shared_ptr<const OutputFilter> SetOutputFilter(std::shared_ptr<const OutputFilter> filter) {
  std::lock_guard lock(gFilterMu);
  auto& f = Installed();
  auto previous = std::move(f);
  f = std::move(filter);
  return previous;
}

FilteredOutput FilterOutput(std::string_view commandLine, std::string_view stdOut,
                            std::string_view stdErr, int exitCode) {
  return CurrentOutputFilter()->FilterOutput(commandLine, stdOut, stdErr, exitCode);
}

std::string ScrubOutput(std::string_view text) {
  return CurrentOutputFilter()->ScrubOutput(text);
}

}  // namespace lumect::tools
