// The slash-command registry of the full-screen interface: the built-in commands a user types
// as a slash, a name and optional arguments. Only help and skills answer here; the interface
// carries out the others. A line that names no command is, for the interface, a candidate skill
// call. Built once and then used from the interface's single message loop: no lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skills/skills.h"

namespace lumect::skills {

struct Command {
  std::string Name;  // without the slash
  std::string Description;
  // The answer to the argument text; empty for commands the interface carries out.
  std::function<std::string(const std::string& args)> Handler;
};

class CommandRegistry {
 public:
  explicit CommandRegistry(std::shared_ptr<Registry> skills) : skills_(std::move(skills)) {}

  // Stores the command under its name, replacing one of the same name.
  void Register(Command cmd);
  std::optional<Command> Get(std::string_view name) const;
  // The handler's answer and true when the line calls a command that has one; else "" and false.
  std::pair<std::string, bool> Handle(std::string_view line) const;
  // Every command, sorted by name in byte order.
  std::vector<Command> All() const;
  // Every name, in no defined order.
  std::vector<std::string> Names() const;
  // Whether the line calls a command of the table (with or without a handler).
  bool IsCommand(std::string_view line) const;
  std::string helpText() const;
  // The answer of /skills.
  std::string skillsText() const;

 private:
  std::shared_ptr<Registry> skills_;
  std::map<std::string, Command, std::less<>> commands;
};

// The table of the 25 built-in commands over the skills registry.
std::unique_ptr<CommandRegistry> NewCommandRegistry(std::shared_ptr<Registry> skills);

}  // namespace lumect::skills
