// The tool contract: what every capability that the model can call implements, the optional
// capabilities callers look for, the result types, and the JSON schema of a tool's parameters.
//
// One tool value serves every agent session of the process at once (the main agent and its
// sub-agents call Run from their own threads), so tools are held by shared_ptr and a tool that
// keeps state guards it itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace lumect::tools {

class Environment;

// The JSON object of a call, by argument name. Every JSON number is a double once ParseArgs has
// read it; the readers below accept any JSON number anyway.
using Args = std::map<std::string, base::Json>;

// The arguments of a call from its JSON text. Empty text (or only blanks) gives no arguments; a
// document that is not an object is an error.
base::Result<Args> ParseArgs(std::string_view text);

// Argument readers. An argument of another JSON type counts as missing (nullopt / nullptr).
std::optional<std::string> StringArg(const Args& args, std::string_view name);
std::optional<double> NumberArg(const Args& args, std::string_view name);
// A number as a whole number: the fraction dropped (toward zero), clamped to the 64-bit range.
std::optional<std::int64_t> IntArg(const Args& args, std::string_view name);
std::optional<bool> BoolArg(const Args& args, std::string_view name);
// The argument when it is a JSON array / object, else nullptr. Points into args.
const base::Json* ArrayArg(const Args& args, std::string_view name);
const base::Json* ObjectArg(const Args& args, std::string_view name);

enum class ParamType : int { String = 0, Number = 1, Array = 2, Object = 3, Boolean = 4 };

struct Param {
  std::string Name;
  ParamType Type = ParamType::String;
  std::string Description;
  bool Required = false;
  std::optional<base::Json> Items;  // element schema of an array parameter
  std::vector<std::string> Enum;    // allowed values; empty: any

  bool operator==(const Param&) const = default;
};
// Keys name, type, description, required, items (left out when absent), enum (left out when
// empty).
void to_json(base::Json& j, const Param& p);

// The schema of a tool's arguments: {"type": "object", "properties": {...}, "required": [...]}.
// "required" is always a list, also an empty one. Keys are sorted at every depth.
base::Json ParamsToJSONSchema(const std::vector<Param>& params);

// A tool's answer.
class Result {
 public:
  virtual ~Result() = default;
  // A shortened form (at most 2000 bytes of text and a note).
  virtual std::string Compact() const = 0;
  // The text the model receives.
  virtual std::string String() const = 0;
};
using ResultPtr = std::shared_ptr<const Result>;

class TextResult : public Result {
 public:
  TextResult() = default;
  explicit TextResult(std::string text) : Text(std::move(text)) {}
  std::string Compact() const override;
  std::string String() const override { return Text; }

  std::string Text;
};

class ImageResult : public Result {
 public:
  ImageResult() = default;
  ImageResult(std::string base64, std::string mediaType, std::string filePath)
      : Base64(std::move(base64)), MediaType(std::move(mediaType)), FilePath(std::move(filePath)) {}
  // Both "[image: <FilePath>]"; the image itself travels to the model separately.
  std::string Compact() const override;
  std::string String() const override;

  std::string Base64;  // standard base64 of the image's bytes
  std::string MediaType;
  std::string FilePath;
};

class MultiResult : public Result {
 public:
  MultiResult() = default;
  MultiResult(std::string text, std::vector<ImageResult> images)
      : Text(std::move(text)), Images(std::move(images)) {}
  std::string Compact() const override;
  std::string String() const override;

  std::string Text;
  std::vector<ImageResult> Images;
};

// A text result; the common answer of a tool.
ResultPtr TextOf(std::string text);

// The text shortened for compaction: unchanged up to 2000 bytes, else cut at a character
// boundary at or below byte 2000 and followed by a note.
std::string CompactText(std::string_view text);

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  // Lower snake case; the name the registry publishes and the model calls.
  virtual std::string Name() const = 0;
  // A fresh list on every call, in schema order.
  virtual std::vector<Param> Params() const = 0;
  // One call. May run on several threads at once (one per session). A null result stands for
  // the empty text.
  virtual base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                                      const Args& args) = 0;
};
using ToolPtr = std::shared_ptr<Tool>;

// Optional capabilities, found with the As... helpers below.
class ApprovableTool {
 public:
  virtual ~ApprovableTool() = default;
  // The one line shown when asking.
  virtual std::string ApprovalMessage(const Args& args) const = 0;
  // Whether this call must be approved by the user first.
  virtual bool NeedsApproval(const Args& args) const = 0;
};

class ApprovalIdentityTool {
 public:
  virtual ~ApprovalIdentityTool() = default;
  // Stays the same while the tool behaves the same; changes when it is replaced by another.
  virtual std::string ApprovalIdentity() const = 0;
};

class InputSchemaTool {
 public:
  virtual ~InputSchemaTool() = default;
  // A ready schema of the arguments, used instead of Params; nullopt when there is none.
  virtual std::optional<base::Json> InputSchema() const = 0;
};

// The context of a call that the user approved, or that the approval rules let through without
// asking (auto-approval, a standing grant). A tool that meets what needs approval only while it
// runs (a fetch whose host turns out to be local) asks the context instead of the user.
base::Context WithCallApproved(const base::Context& ctx);
bool CallApproved(const base::Context& ctx);
// The context of a call made in read-only mode: the shell runs the git commands that mode lets
// through with the repository's program-running settings switched off.
base::Context WithReadOnlyCall(const base::Context& ctx);
bool ReadOnlyCall(const base::Context& ctx);

const ApprovableTool* AsApprovable(const Tool& tool);
const ApprovalIdentityTool* AsApprovalIdentity(const Tool& tool);
const InputSchemaTool* AsInputSchema(const Tool& tool);

}  // namespace lumect::tools
