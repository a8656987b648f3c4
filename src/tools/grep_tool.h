// grep: a regular-expression search over files through ripgrep, or through grep when ripgrep is
// not installed. The child's output is paged with head_limit and offset while it is read, so only
// the lines handed back are kept in memory, however much the search prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace lumect::tools {

class GrepTool : public Tool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "grep"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
};

// The argument list for rg (without the program name).
std::vector<std::string> buildRgArgs(std::string_view pattern, std::string_view searchPath,
                                     const Args& args);
// The argument list for the grep fallback (without the program name); the refusals for type and
// multiline are errors.
base::Result<std::vector<std::string>> buildGrepArgs(std::string_view pattern,
                                                     std::string_view searchPath, const Args& args);
// The search through grep.
base::Result<ResultPtr> grepFallback(const base::Context& ctx, std::string_view pattern,
                                     std::string_view searchPath, const Args& args,
                                     std::int64_t limit, std::int64_t offset);

// Pages text that arrives in pieces: the lines from offset on, at most limit of them (all when
// limit is 0 or less), and a note on how many more there were. Only the kept lines are held.
class HeadOffsetPager {
 public:
  HeadOffsetPager(std::int64_t limit, std::int64_t offset) : limit_(limit), offset_(offset) {}
  void Add(std::string_view piece);
  // Whether any line came in at all.
  bool Empty() const { return lines_ == 0 && !partial_; }
  // The paged text (call once, after the last piece).
  std::string Finish();

 private:
  bool Keeping() const;

  std::int64_t limit_;
  std::int64_t offset_;
  std::int64_t lines_ = 0;  // complete lines seen
  bool partial_ = false;    // a line without its line feed is in progress
  std::int64_t kept_ = 0;
  std::string out_;
};

// The paging of a whole text.
std::string applyHeadOffset(std::string_view text, std::int64_t limit, std::int64_t offset);

}  // namespace lumect::tools
