/*
 * Turns a file path and an optional caption into a one-line text marker that names the kind of
 * file, the path and the caption. Run resolves the path against the environment's working
 * directory, takes the extension and looks it up in a fixed table; the file itself is not opened.
 */
#include "tools/display_tool.h"

#include <array>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"
#include "tools/environment.h"
#include "tools/read_file.h"

namespace lumect::tools {
namespace {

// Keys must be in lower case with their dot, as Extension returns them. Keep the size equal to the
// number of rows: a spare slot would hold an empty key and match files without an extension. The
// same list is spelled out in Description and in the error text of Run.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kDisplayFileKinds = {{
    {".jpg", "image"},
    {".jpeg", "image"},
    {".png", "image"},
    {".gif", "image"},
    {".svg", "image"},
    {".pdf", "pdf"},
    {".mp4", "video"},
    {".m4v", "video"},
    {".webm", "video"},
    {".mov", "video"},
}};

// From the last dot of the last path element on, in lower case; empty without a dot there.
std::string Extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  // Cutting off the directories first keeps their dots out of the search: "/a.b/notes" gives "",
  // while "/a.b/Photo.PNG" gives ".png".
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

std::string DisplayTool::Description() const {
  return "Display an image (.jpg, .jpeg, .png, .gif, .svg), video (.mp4, .m4v, .webm, .mov), or "
         "PDF file inline in the user's GUI chat. Use when the user asks to see a file or when "
         "showing a rendered output visually is clearer than describing it. Pass the absolute "
         "path of the file.";
}

std::vector<Param> DisplayTool::Params() const {
  return {
      {.Name = "path",
       .Type = ParamType::String,
       .Description = "Absolute path to the image, video, or PDF file to display (up to 32 MiB; "
                      "video codec support depends on the platform).",
       .Required = true},
      {.Name = "caption",
       .Type = ParamType::String,
       .Description = "Optional caption shown below the file."},
  };
}

base::Result<ResultPtr> DisplayTool::Run(const base::Context&, Environment& env, const Args& args) {
  const std::string raw = StringArg(args, "path").value_or("");
  const std::string caption = StringArg(args, "caption").value_or("");
  // A missing path has become "" above, so it ends here just like a blank one.
  if (base::TrimSpace(raw).empty()) return base::Failf("path is required");
  // Existence and size are the page's to check when it reads the file.
  const std::string path = resolvePath(raw, env.WorkingDir());
  const std::string ext = Extension(path);
  for (const auto& [known, kind] : kDisplayFileKinds) {
    // A resolved path /tmp/a.png with caption "x" gives [[LUMECT_DISPLAY|image|/tmp/a.png|x]].
    // Without a caption the last field is empty but its separator stays.
    if (ext == known)
      return TextOf(fmt::format("[[LUMECT_DISPLAY|{}|{}|{}]]", kind, path, caption));
  }
  return base::Failf(
      "unsupported file extension {}; supported: .jpg, .jpeg, .png, .gif, .svg, .pdf, .mp4, .m4v, "
      ".webm, .mov",
      base::Quote(ext));
}

}  // namespace lumect::tools
