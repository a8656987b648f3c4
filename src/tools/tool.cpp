/*
 * Turns a call's JSON text into a map of arguments, reads typed values out of it, and renders
 * parameter schemas and results. ParseArgs converts the numbers first; the readers then share one
 * lookup, so a missing argument and one of the wrong type look the same to a tool. Results that
 * carry text shorten it through CompactText. Two context keys carry flags about a call to the tool
 * that runs it, and the As... helpers find optional interfaces by run-time type.
 */
#include "tools/tool.h"

#include <cmath>
#include <limits>

namespace lumect::tools {

namespace {

// The pointer leads into the map, so it holds only while args lives and keeps that entry.
const base::Json* Find(const Args& args, std::string_view name) {
  auto it = args.find(std::string(name));
  return it == args.end() ? nullptr : &it->second;
}

// Every number as a double, at any depth.
void NumbersToDouble(base::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // A double is exact for whole numbers only up to 2^53: 9007199254740993 becomes
    // 9007199254740992 here.
    v = v.get<double>();
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) NumbersToDouble(e);
  }
}

std::string Describe(std::string_view text, const std::vector<ImageResult>& images) {
  std::string out(text);
  for (const auto& img : images) {
    // The line feed goes in only when something precedes it, so an empty text with two images
    // gives two lines and no blank one on top.
    if (!out.empty()) out += '\n';
    out += fmt::format("[image: {}]", img.FilePath);
  }
  return out;
}

}  // namespace

base::Result<Args> ParseArgs(std::string_view text) {
  Args args;
  // Blank text is caught before parsing, since the parser would reject it as invalid JSON; a call
  // without arguments is legitimate.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return args;
  auto parsed = base::Parse(text);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parsing tool arguments"));
  if (parsed->is_null()) return args;
  if (!parsed->is_object()) return base::Failf("tool arguments must be a JSON object");
  for (auto& [k, v] : parsed->items()) {
    base::Json value = v;
    NumbersToDouble(value);
    args[k] = std::move(value);
  }
  return args;
}

// Nothing is converted: the number 3 is not read as "3". An empty string that is present comes
// back as a value, not as nullopt.
std::optional<std::string> StringArg(const Args& args, std::string_view name) {
  const base::Json* v = Find(args, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> NumberArg(const Args& args, std::string_view name) {
  const base::Json* v = Find(args, name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::int64_t> IntArg(const Args& args, std::string_view name) {
  const base::Json* v = Find(args, name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(u, kMax));
  }
  // Truncating comes before the range checks: 3.9 gives 3 and -3.9 gives -3. NaN must leave early,
  // because it fails both comparisons below and would reach the cast, which is undefined for it.
  double d = std::trunc(v->get<double>());
  if (std::isnan(d)) return std::nullopt;
  // 2^63 is the first double past the range.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is itself a valid result, hence the strict comparison here while the upper bound uses
  // >=.
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::optional<bool> BoolArg(const Args& args, std::string_view name) {
  const base::Json* v = Find(args, name);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const base::Json* ArrayArg(const Args& args, std::string_view name) {
  const base::Json* v = Find(args, name);
  return v != nullptr && v->is_array() ? v : nullptr;
}

const base::Json* ObjectArg(const Args& args, std::string_view name) {
  const base::Json* v = Find(args, name);
  return v != nullptr && v->is_object() ? v : nullptr;
}

void to_json(base::Json& j, const Param& p) {
  j = base::Json::object();
  base::Put(j, "name", p.Name);
  // Written as the enum's number, so Array appears as 2; ParamsToJSONSchema writes the word
  // "array" instead. Renumbering ParamType would change this form.
  base::Put(j, "type", static_cast<int>(p.Type));
  base::Put(j, "description", p.Description);
  base::Put(j, "required", p.Required);
  if (p.Items) base::Put(j, "items", *p.Items);
  base::PutOmitEmpty(j, "enum", p.Enum);
}

base::Json ParamsToJSONSchema(const std::vector<Param>& params) {
  base::Json properties = base::Json::object();
  base::Json required = base::Json::array();
  for (const auto& p : params) {
    base::Json prop = base::Json::object();
    prop["description"] = p.Description;
    // There is no default case: a value outside the enum leaves the property without a "type" key,
    // though it keeps its description.
    switch (p.Type) {
      case ParamType::String:
        prop["type"] = "string";
        break;
      case ParamType::Number:
        prop["type"] = "number";
        break;
      case ParamType::Array:
        prop["type"] = "array";
        break;
      case ParamType::Object:
        prop["type"] = "object";
        break;
      case ParamType::Boolean:
        prop["type"] = "boolean";
        break;
    }
    if (p.Type == ParamType::Array && p.Items) prop["items"] = *p.Items;
    if (!p.Enum.empty()) prop["enum"] = p.Enum;
    // A later parameter of the same name replaces the earlier one in place.
    properties[p.Name] = std::move(prop);
    if (p.Required) required.push_back(p.Name);
  }
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  // A free map: written with sorted keys at every depth, as providers have always received it.
  return base::SortKeys(schema);
}

std::string CompactText(std::string_view text) {
  constexpr size_t kLimit = 2000;
  if (text.size() <= kLimit) return std::string(text);
  // text[cut] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx), the cut
  // would split a character, so it moves back: with a three-byte character at 1999 to 2001, byte
  // 2000 is a continuation, byte 1999 is the lead, and 1999 bytes are kept.
  size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\n\n[... truncated for compaction ...]";
}

std::string TextResult::Compact() const {
  return CompactText(Text);
}

std::string ImageResult::String() const {
  return fmt::format("[image: {}]", FilePath);
}
std::string ImageResult::Compact() const {
  return String();
}

std::string MultiResult::String() const {
  return Describe(Text, Images);
}
std::string MultiResult::Compact() const {
  // Only the text is shortened; the image lines are added afterwards, so a long text cannot push
  // them out.
  return Describe(CompactText(Text), Images);
}

ResultPtr TextOf(std::string text) {
  return std::make_shared<TextResult>(std::move(text));
}

namespace {
// Internal to this file, so other code sets and reads the flags through the functions below.
const base::ContextKey<bool> approvedCallKey;
const base::ContextKey<bool> readOnlyCallKey;
}  // namespace

// The mark is on the returned context, so that is the one to pass to Run.
base::Context WithReadOnlyCall(const base::Context& ctx) {
  return base::WithValue(ctx, readOnlyCallKey, true);
}

bool ReadOnlyCall(const base::Context& ctx) {
  const bool* v = ctx.Value(readOnlyCallKey);
  return v != nullptr && *v;
}

base::Context WithCallApproved(const base::Context& ctx) {
  return base::WithValue(ctx, approvedCallKey, true);
}

bool CallApproved(const base::Context& ctx) {
  // A context without the key counts as not approved; approval has to be put there by
  // WithCallApproved.
  const bool* v = ctx.Value(approvedCallKey);
  return v != nullptr && *v;
}

// ApprovableTool is not derived from Tool, so this casts sideways within the complete object,
// which needs the run-time type. The pointer form gives nullptr when the tool lacks the interface;
// otherwise the result is valid only as long as the tool.
const ApprovableTool* AsApprovable(const Tool& tool) {
  return dynamic_cast<const ApprovableTool*>(&tool);
}
const ApprovalIdentityTool* AsApprovalIdentity(const Tool& tool) {
  return dynamic_cast<const ApprovalIdentityTool*>(&tool);
}
const InputSchemaTool* AsInputSchema(const Tool& tool) {
  return dynamic_cast<const InputSchemaTool*>(&tool);
}

}  // namespace lumect::tools
