// "/init": the agent writes the project's AGENTS.md. The interface writes nothing itself; it
// shows what project detection found and starts an ordinary turn whose prompt carries the
// detection, the skeleton and the instruction to have the user confirm the file first.
#include <string>

#include <fmt/format.h>

#include "projectdetect/projectdetect.h"
#include "tui/model/model.h"

namespace lumect::tui {

namespace {

// The prompt of the "/init" turn for a detection summary and skeleton.
std::string initPrompt(const std::string& summary, const std::string& skeleton,
                       bool hasInstructionsFile) {
  const char* note =
      hasInstructionsFile
          ? "\n\nIMPORTANT: An AGENTS.md (or CLAUDE.md) already exists. Ask the user whether they "
            "want to overwrite it or merge with the existing content before writing."
          : "";
  return fmt::format(
      "Based on the following project detection results, generate an AGENTS.md file for this "
      "project.\n\n{}\n\nHere is a starting template based on detection:\n\n{}\n\nPlease:\n"
      "1. Use your tools (glob, read_file) to explore the project further — look at README, main "
      "entry point, directory structure, config files.\n"
      "2. Generate a comprehensive AGENTS.md that includes:\n"
      "   - Quick reference commands (build, test, lint, run)\n"
      "   - Project structure overview (key directories and their purpose)\n"
      "   - Architecture (how components connect)\n"
      "   - Conventions (coding style, naming, patterns observed)\n"
      "3. Show the generated content to the user and ask for confirmation before writing.\n"
      "4. Write to AGENTS.md in the project root.{}",
      summary, skeleton, note);
}

}  // namespace

ui::Cmd model::handleInit() {
  if (busy || compacting || drainingCancelled) return nullptr;
  leaveSubagentView();

  const projectdetect::DetectionResult found = projectdetect::Detect(workingDir);
  const std::string summary = projectdetect::DetectionSummary(found);
  const std::string prompt =
      initPrompt(summary, projectdetect::RenderTemplate(found), found.HasInstructionsFile);
  appendNotice(itemSystem, summary);

  // The transcript shows the command, not the long prompt.
  return startPromptTurn("/init", prompt);
}

}  // namespace lumect::tui
