// A text-template engine for the workflow file's prompt: literal text copied byte for byte, and
// actions between "{{" and "}}" that reach the data through dotted field chains, with variables,
// conditionals, loops, named sub-templates, pipelines and a fixed set of built-in functions.
//
//   auto tmpl = Template::Parse("prompt", "Fix {{.Issue.ID}}: {{.Issue.Title}}");
//   std::string out;
//   auto st = (*tmpl)->Execute(out, data);
//
// The data is a tree of Value: scalars, lists, maps with text keys (ranged over in key order)
// and records (named fields in a fixed order; an unknown field is an execution error, while a
// missing map key is "no value" and prints "<no value>").
//
// Errors name the template, line and column: "template: prompt:2:7: unexpected "}" in operand"
// when parsing, `template: prompt:1:8: executing "prompt" at <.Issue.Foo>: can't evaluate field
// Foo in type Task` when executing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace lumect::pdash::tmpl {

class Value;

struct ValueList {
  std::vector<Value> items;
};
struct ValueMap {
  std::map<std::string, Value> entries;
  // What `index` gives for a key that is not there (the element type's zero value).
  std::shared_ptr<const Value> zero;
};
struct ValueRecord {
  std::string typeName;
  std::vector<std::pair<std::string, Value>> fields;
};

class Value {
 public:
  enum class Kind { Invalid, Nil, Bool, Int, Float, String, List, Map, Record };

  // "No value": what a missing map key gives.
  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}

  static Value Nil();
  static Value List(std::vector<Value> items);
  static Value StringList(const std::vector<std::string>& items);
  // zero: the value `index` gives for an absent key; "no value" when left out.
  static Value Map(std::map<std::string, Value> entries, Value zero = Value());
  static Value StringMap(const std::map<std::string, std::string>& entries);
  static Value Record(std::string typeName, std::vector<std::pair<std::string, Value>> fields);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsValid() const { return kind() != Kind::Invalid; }
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const ValueList& AsList() const { return *std::get<std::shared_ptr<const ValueList>>(v_); }
  const ValueMap& AsMap() const { return *std::get<std::shared_ptr<const ValueMap>>(v_); }
  const ValueRecord& AsRecord() const { return *std::get<std::shared_ptr<const ValueRecord>>(v_); }

  // The name errors use: "string", "int", "float64", "bool", "list", "map", a record's own name.
  std::string TypeName() const;

 private:
  struct NilTag {};
  std::variant<std::monostate, NilTag, bool, int64_t, double, std::string,
               std::shared_ptr<const ValueList>, std::shared_ptr<const ValueMap>,
               std::shared_ptr<const ValueRecord>>
      v_;
};

// The default text of a value: "[a b]" for a list, "map[k:v]" for a map, "{f1 f2}" for a record,
// "<nil>" for nil and "<no value>" for no value.
std::string FormatValue(const Value& v);
// Truth as conditionals see it: false, 0, nil, no value and empty texts, lists and maps are false.
bool IsTrue(const Value& v);

namespace detail {
struct Tree;
}

class Template {
 public:
  // Parses text under name. Sub-templates made with define and block join the template.
  static base::Result<std::shared_ptr<const Template>> Parse(std::string name,
                                                             std::string_view text);
  ~Template();

  const std::string& Name() const;
  // Executes the template on data, appending to out (what was written before an error stays).
  base::Status Execute(std::string& out, const Value& data) const;

 private:
  Template() = default;
  std::shared_ptr<const detail::Tree> tree_;
};

}  // namespace lumect::pdash::tmpl
