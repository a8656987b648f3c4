/*
 * Feeds JSON arguments to the display tool and compares its answer, a marker line or an error,
 * with the expected text. One environment and one tool serve the whole table, and relative paths
 * resolve against the environment's folder.
 */
#include <string>

#include <gtest/gtest.h>

#include "tools/display_tool.h"
#include "tools/environment.h"
#include "tools/file_test_support.h"

namespace lumect::tools {
namespace {

using testing::ErrorText;
using testing::MakeArgs;
using testing::TextOfResult;

TEST(DisplayTool, MarkerOrError) {
  LocalEnvironment env;
  env.Dir = "/work/app";
  DisplayTool tool;
  EXPECT_EQ(AsApprovable(tool), nullptr);  // showing a file asks nothing
  // The error quotes the extension from the last dot of the file name: ".gz" for archive.tar.gz,
  // but "" for /x/v1.2/README, whose dot belongs to a folder.
  const std::string unsupported =
      "; supported: .jpg, .jpeg, .png, .gif, .svg, .pdf, .mp4, .m4v, .webm, .mov";
  // Extensions match in any letter case while the path keeps its spelling. A caption that is not a
  // string counts as empty, and a "|" in a path goes into the marker unescaped.
  struct Case {
    std::string args;
    std::string want;  // the marker, or the error
  } cases[] = {
      {R"({"path": "chart.PNG"})", "[[LUMECT_DISPLAY|image|/work/app/chart.PNG|]]"},
      {R"({"path": "/tmp/report.pdf", "caption": "Q3 <draft>\nsecond line"})",
       "[[LUMECT_DISPLAY|pdf|/tmp/report.pdf|Q3 <draft>\nsecond line]]"},
      {R"({"path": "clips/a.WebM", "caption": 7})",
       "[[LUMECT_DISPLAY|video|/work/app/clips/a.WebM|]]"},
      {R"({"path": "/x/pic.jpeg"})", "[[LUMECT_DISPLAY|image|/x/pic.jpeg|]]"},
      {R"({"path": "/x/logo.svg"})", "[[LUMECT_DISPLAY|image|/x/logo.svg|]]"},
      {R"({"path": "/x/m.mov"})", "[[LUMECT_DISPLAY|video|/x/m.mov|]]"},
      {R"({"path": "/x/a|b.png"})", "[[LUMECT_DISPLAY|image|/x/a|b.png|]]"},
      {R"({"path": "archive.tar.gz"})", "unsupported file extension \".gz\"" + unsupported},
      {R"({"path": "Makefile"})", "unsupported file extension \"\"" + unsupported},
      {R"({"path": "/x/v1.2/README"})", "unsupported file extension \"\"" + unsupported},
      {R"({"path": "/x/notes."})", "unsupported file extension \".\"" + unsupported},
      {R"({"path": 42})", "path is required"},
      {R"({"path": "  "})", "path is required"},
      {R"({})", "path is required"},
  };
  for (const auto& c : cases) {
    auto r = tool.Run(base::Context::Background(), env, MakeArgs(c.args));
    EXPECT_EQ(r ? TextOfResult(r) : ErrorText(r), c.want) << c.args;
  }
}

}  // namespace
}  // namespace lumect::tools
