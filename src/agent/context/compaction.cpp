#include "agent/context/compaction.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/paths.h"
#include "prompts/prompts.h"
#include "provider/stream.h"
#include "session/session.h"
#include "session/trace.h"

namespace lumect::agent {

namespace internal {
std::optional<std::string_view> EmbeddedText(std::string_view fileName);
}  // namespace internal

namespace {

constexpr std::string_view kSummaryFailureContext = "compaction failed";

std::string TrimLeadingBreaks(std::string_view s, std::string_view set) {
  size_t i = s.find_first_not_of(set);
  return i == std::string_view::npos ? std::string() : std::string(s.substr(i));
}

}  // namespace

void to_json(base::Json& j, const Subsession& s) {
  j = base::Json::object();
  base::Put(j, "start_line", s.StartLine);
  base::Put(j, "end_line", s.EndLine);
  base::Put(j, "title", s.Title);
}

base::Status from_json(const base::Json& j, Subsession& s) {
  base::Decoder d(j);
  d.Get("start_line", s.StartLine).Get("end_line", s.EndLine).Get("title", s.Title);
  return d.Finish();
}

int64_t CompactionTargetWords(int64_t window) {
  int64_t words = window / 10 * 3 / 4;
  return std::clamp<int64_t>(words, 500, 10000);
}

std::string CompactionInstruction(int64_t targetWords) {
  std::string text(internal::EmbeddedText("compaction_instruction.md").value_or(""));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  constexpr std::string_view kSlot = "{target_words}";
  if (auto at = text.find(kSlot); at != std::string::npos) {
    text.replace(at, kSlot.size(), std::to_string(targetWords));
  }
  return text;
}

std::vector<provider::Message> TruncateForCompaction(std::vector<provider::Message> messages) {
  size_t seen = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != provider::kRoleTool || it->ToolCallID.empty()) continue;
    if (++seen <= kCompactionWholeToolResults) continue;
    if (it->Content.size() > kTrimmedToolResultBytes) {
      it->Content = truncateRuneSafe(it->Content, kTrimmedToolResultBytes) +
                    std::string(kTrimmedForCompactionNote);
    }
  }
  return messages;
}

std::string LimitSummary(std::string summary, int64_t targetWords) {
  const size_t limit = static_cast<size_t>(targetWords) * 10;
  if (summary.size() <= limit) return summary;
  const size_t original = summary.size();
  size_t cut = limit;
  size_t lf = std::string_view(summary).substr(0, limit).rfind('\n');
  if (lf != std::string_view::npos && lf > limit / 2) cut = lf;
  // Never leave half a character behind.
  std::string out = truncateRuneSafe(summary, cut) + std::string(kSummaryTruncatedNote);
  base::LogInfo("compaction summary truncated",
                {{"original_len", static_cast<int64_t>(original)},
                 {"truncated_len", static_cast<int64_t>(out.size())}});
  return out;
}

std::pair<std::string, std::string> splitSubsessionTitle(std::string_view summary) {
  std::string rest = TrimLeadingBreaks(summary, " \t\r\n");
  if (rest.size() <= kSummaryTitlePrefix.size() - 1 || !rest.starts_with(kSummaryTitlePrefix)) {
    return {std::string(), std::string(summary)};
  }
  std::string_view after = std::string_view(rest).substr(kSummaryTitlePrefix.size());
  size_t lf = after.find('\n');
  if (lf == std::string_view::npos) return {std::string(base::TrimSpace(after)), std::string()};
  return {std::string(base::TrimSpace(after.substr(0, lf))),
          TrimLeadingBreaks(after.substr(lf + 1), "\r\n")};
}

int64_t countFileLines(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::vector<char> buf(64 * 1024);
  int64_t lines = 0;
  size_t total = 0;
  char last = '\n';
  while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) {
    lines += std::count(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), '\n');
    total += n;
    last = buf[n - 1];
  }
  std::fclose(f);
  if (total > 0 && last != '\n') ++lines;
  return lines;
}

std::pair<base::Context, base::CancelFunc> detachDeadline(const base::Context& parent,
                                                          std::chrono::nanoseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(parent), limit);
  // Only an explicit cancellation of the parent reaches the detached context; a parent that
  // merely ran out of time lets the compaction finish within its own limit.
  auto watch = std::make_shared<base::CancelRegistration>(parent.OnCancel([parent, cancel] {
    auto err = parent.Err();
    if (err && base::Is(*err, base::ErrorKind::Cancelled)) cancel();
  }));
  base::CancelFunc stop = [watch, cancel] {
    watch->Reset();
    cancel();
  };
  return {ctx, stop};
}

base::Error compactionSummaryError(base::Error cause) {
  return base::Wrap(std::move(cause), std::string(kSummaryFailureContext));
}

bool IsCompactionSummaryError(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Message() == kSummaryFailureContext && e->Cause() != nullptr) return true;
  }
  return false;
}

}  // namespace lumect::agent
