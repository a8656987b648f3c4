/*
 * Turns tool calls into operations on the memory store and formats the outcome as text for the
 * model. Both Run methods open the store anew from the environment's working folder and keep
 * nothing between calls, so a write reaches a later read through the store alone. Reading branches
 * on the filename argument: one entry in full, or an index built from the stored entries. Writing
 * checks its arguments before it opens the store, so a rejected call changes nothing. Store errors
 * go back as error results, while an empty store is an ordinary answer.
 */
#include "tools/memory_tools.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "memory/memory.h"
#include "tools/environment.h"

namespace lumect::tools {

std::string MemoryReadTool::Description() const {
  return "Read persistent memories. With no arguments, returns the MEMORY.md index listing all "
         "memories. With a filename, returns the content of that specific memory file. Memories "
         "persist across conversations and contain user preferences, project context, and "
         "learned corrections.";
}

std::vector<Param> MemoryReadTool::Params() const {
  return {
      {.Name = "filename",
       .Type = ParamType::String,
       .Description =
           "Specific memory file to read (e.g. 'feedback_use_gofmt.md'). Omit to read the index.",
       .Required = false}};
}

base::Result<ResultPtr> MemoryReadTool::Run(const base::Context&, Environment& env,
                                            const Args& args) {
  memory::Store store = memory::Store::ForProject(env.WorkingDir());
  // An absent filename and an empty one both become "" here, so both lead to the listing rather
  // than to an error.
  std::string filename = StringArg(args, "filename").value_or("");
  if (!filename.empty()) {
    auto entry = store.ReadEntry(filename);
    if (!entry) return std::unexpected(entry.error());
    return TextOf(fmt::format("Name: {}\nType: {}\nDescription: {}\nFile: {}\n\n{}", entry->Name,
                              entry->Type, entry->Description, entry->Filename, entry->Content));
  }
  auto entries = store.ListEntries();
  if (!entries) return std::unexpected(base::Wrap(entries.error(), "listing memories"));
  if (entries->empty()) return TextOf("No memories stored yet. Use memory_write to create one.");
  // The plural is fixed text: a single entry gives "Found 1 memories:".
  std::string out = fmt::format("Found {} memories:\n\n", entries->size());
  for (const auto& e : *entries) {
    // The file name printed here is the value that the filename argument takes in a later call.
    out +=
        fmt::format("- **{}** (`{}`, type: {})\n  {}\n", e.Name, e.Filename, e.Type, e.Description);
  }
  out += "\nUse memory_read with a filename to read a specific memory.";
  return TextOf(std::move(out));
}

std::string MemoryWriteTool::Description() const {
  return "Create or update a persistent memory. Memories survive across conversations. Use this "
         "when you learn something worth remembering: user preferences, project conventions, "
         "corrections to your behavior, or useful reference information.";
}

std::vector<Param> MemoryWriteTool::Params() const {
  return {
      {.Name = "name",
       .Type = ParamType::String,
       .Description = "Short name for the memory (e.g. 'build as lmdev')",
       .Required = true},
      {.Name = "description",
       .Type = ParamType::String,
       .Description = "One-line description of what this memory contains",
       .Required = true},
      {.Name = "type",
       .Type = ParamType::String,
       .Description = "Memory type",
       .Required = true,
       .Enum = {"user", "feedback", "project", "reference"}},
      {.Name = "content",
       .Type = ParamType::String,
       .Description = "The memory content (markdown)",
       .Required = true},
  };
}

std::string MemoryWriteTool::ApprovalMessage(const Args& args) const {
  return fmt::format("Write memory: {}", StringArg(args, "name").value_or(""));
}

base::Result<ResultPtr> MemoryWriteTool::Run(const base::Context&, Environment& env,
                                             const Args& args) {
  memory::Entry entry;
  entry.Name = StringArg(args, "name").value_or("");
  entry.Description = StringArg(args, "description").value_or("");
  entry.Type = StringArg(args, "type").value_or("");
  entry.Content = StringArg(args, "content").value_or("");
  // The first failing check decides the error, in the order name, description, content, type. A
  // call with an empty name and a bad type therefore reports only the name.
  if (entry.Name.empty()) return std::unexpected(base::Errorf("name is required"));
  if (entry.Description.empty()) return std::unexpected(base::Errorf("description is required"));
  if (entry.Content.empty()) return std::unexpected(base::Errorf("content is required"));
  // The comparison is exact, so "User" is refused. This list repeats the Enum in Params and must
  // change together with it and with the error text below.
  if (entry.Type != "user" && entry.Type != "feedback" && entry.Type != "project" &&
      entry.Type != "reference") {
    return std::unexpected(
        base::Errorf("invalid memory type {} (must be user, feedback, project, or reference)",
                     base::Quote(entry.Type)));
  }
  memory::Store store = memory::Store::ForProject(env.WorkingDir());
  // entry.Filename is not set above: the store fills it in during the write, so the answer below
  // can use it only after WriteEntry has succeeded.
  if (auto st = store.WriteEntry(entry); !st) {
    return std::unexpected(base::Wrap(st.error(), "writing memory"));
  }
  return TextOf(fmt::format("Memory saved: {} ({})\nFile: {}/{}", entry.Name, entry.Type,
                            store.Dir(), entry.Filename));
}

}  // namespace lumect::tools
