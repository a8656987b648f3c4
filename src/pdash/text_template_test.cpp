/*
 * Checks the template engine from the outside, through Parse and Execute. Each table row is a
 * template and the exact text it must give; Render parses it under the name "prompt", runs it on
 * the record from Data and turns a failure of either step into prefixed text, so the same kind of
 * table holds good output and whole error messages. The two tests at the end leave the tables'
 * path: one looks at the output a failed execution leaves behind, the other calls IsTrue and
 * FormatValue directly on single values.
 */
#include "pdash/text_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumect::pdash::tmpl {
namespace {

using ::testing::HasSubstr;

// The fields' order is part of the expectations: the "{{.}}" row in FieldsVariablesAndDot prints
// the whole record, so a field added or moved here changes that text. Other rows need names that
// are absent, such as Nope and Missing. Meta is given as b, a and must come out as a, b.
Value Data() {
  // Text fields go through Value's const char* constructor. Without that overload a literal such
  // as "Ada" would become a bool, because the language ranks pointer to bool above a conversion to
  // std::string.
  return Value::Record(
      "Data", {
                  {"Name", "Ada"},
                  {"Count", 3},
                  {"Zero", 0},
                  {"Pi", 3.5},
                  {"Yes", true},
                  {"Empty", ""},
                  {"Labels", Value::StringList({"bug", "ui"})},
                  {"None", Value::StringList({})},
                  {"Meta", Value::StringMap({{"b", "2"}, {"a", "1"}})},
                  {"Nums", Value::List({Value(1), Value(2), Value(3), Value(4)})},
                  {"Inner", Value::Record("Inner", {{"X", "x"},
                                                    {"Deep", Value::Record("Deep", {{"Y", 7}})}})},
                  {"Html", "<a href='x'>&\"</a>"},
                  {"Nil", Value::Nil()},
              });
}

// On an execution error the text already written to out is dropped and only the message returned,
// which is why OutputBeforeAnErrorIsKept calls Execute itself.
std::string Render(std::string_view text, const Value& data = Data()) {
  auto t = Template::Parse("prompt", text);
  if (!t) return "PARSE ERROR: " + t.error().Text();
  std::string out;
  auto st = (*t)->Execute(out, data);
  if (!st) return "EXEC ERROR: " + st.error().Text();
  return out;
}

// want is compared in full, so for a failing template it starts with "PARSE ERROR: " or "EXEC
// ERROR: " and must match the position and wording exactly.
struct Case {
  const char* text;
  const char* want;
};

// EXPECT_EQ lets the remaining rows run after a mismatch. The rows of a table share this one
// source line, so the template text is added to tell which row failed.
void RunCases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << "template: " << c.text;
}

// A trim marker counts only with a space between it and the action: "{{- 3}}" trims and prints 3,
// while "{{-3}}" is the number -3. "{{-.Name}}" is therefore read as a malformed number. Trimming
// works on the marked side only: in the last row the newline before the comment goes and the one
// after it stays. Single braces and a stray "}}" in literal text are copied.
TEST(TemplateText, TextCommentsAndTrimming) {
  RunCases({
      {"", ""},
      {"plain\r\n text \t{ } }} {", "plain\r\n text \t{ } }} {"},
      {"a{{/* a comment */}}b", "ab"},
      {"a {{- /* trimmed */ -}} b", "ab"},
      {"x  \n {{- .Name -}} \n\t y", "xAday"},
      {"x {{-.Name}}", "PARSE ERROR: template: prompt:1:5: bad number syntax: \"-.Name\""},
      {"{{- 3}}|{{-3}}", "3|-3"},
      {"a\n{{- /* c */}}\nb", "a\nb"},
  });
}

// A character constant is an integer, so 'a' prints 97 and '\n' prints 10. A raw string keeps both
// its backslash and its "{{". Floats drop a zero fraction (3.0 gives 3) and change to an exponent
// at the ends of the range: 0.0001 stays plain while 1e-5 prints 1e-05. A field chain that goes on
// past a missing map key stays "no value" and is no error.
TEST(TemplateText, LiteralsAndPrinting) {
  RunCases({
      {"{{\"q\\t\\\"x\\\"\\u00e9\"}}", "q\t\"x\"é"},
      {"{{`raw \\n {{`}}", "raw \\n {{"},
      {"{{42}} {{-7}} {{0x1F}} {{1_000}} {{'a'}} {{'\\n'}}", "42 -7 31 1000 97 10"},
      {"{{1.5}} {{3.0}} {{1e6}} {{1e-5}} {{123456.0}} {{0.0001}}",
       "1.5 3 1e+06 1e-05 123456 0.0001"},
      {"{{true}} {{false}}", "true false"},
      {"{{.Labels}} {{.None}} {{.Meta}} {{.Nums}}", "[bug ui] [] map[a:1 b:2] [1 2 3 4]"},
      {"{{.Inner}}", "{x {7}}"},
      {"{{.Nil}}", "<nil>"},
      {"{{.Meta.missing}}|{{.Meta.a}}", "<no value>|1"},
      {"{{.Meta.missing.deeper}}", "<no value>"},
  });
}

// with moves the dot to its value, while $ stays on the data given to Execute, which is how Name
// is reached from inside Inner. ":=" declares a variable and "=" changes one that exists. In the
// "{{.}}" row the two spaces after "true" are the separators around the empty text of Empty.
TEST(TemplateText, FieldsVariablesAndDot) {
  RunCases({
      {"{{.Inner.Deep.Y}}", "7"},
      {"{{with .Inner}}{{.X}}{{$.Name}}{{end}}", "xAda"},
      {"{{$x := .Name}}{{$x}}{{$x = \"Bob\"}}{{$x}}", "AdaBob"},
      {"{{$i := .Inner}}{{$i.Deep.Y}}", "7"},
      {"{{(.Inner).X}} {{(index .Labels 1)}}", "x ui"},
      {"{{.}}",
       "{Ada 3 0 3.5 true  [bug ui] [] map[a:1 b:2] [1 2 3 4] {x {7}} <a href='x'>&\"</a> <nil>}"},
      {"{{if true}}{{$v := 1}}{{$v}}{{end}}", "1"},
  });
}

// Zero (0) and Empty ("") are both false, so the second row falls through two branches to Count,
// which is 3. A record counts as true, a nil does not. with takes the same else and else-with
// branches as if, and can bind its value to a variable.
TEST(TemplateText, Conditionals) {
  RunCases({
      {"{{if .Yes}}y{{else}}n{{end}}", "y"},
      {"{{if .Zero}}y{{else if .Empty}}e{{else if .Count}}c{{else}}n{{end}}", "c"},
      {"{{if .None}}y{{else}}n{{end}}{{if .Labels}}L{{end}}{{if .Meta.missing}}m{{end}}", "nL"},
      {"{{if .Inner}}record{{end}}{{if .Nil}}nil{{end}}{{if 0.0}}f{{end}}", "record"},
      {"{{with .Empty}}x{{else}}empty{{end}}", "empty"},
      {"{{with .Empty}}x{{else with .Name}}{{.}}{{end}}", "Ada"},
      {"{{with $n := .Count}}{{$n}}{{end}}", "3"},
  });
}

// One loop variable receives the element, not the index; with two, the first is the index or map
// key. Ranging over a missing value takes the else branch like an empty list, whereas a number is
// an execution error (see ExecutionErrorsNameTheNode). $last keeps "ui" after the loop because "="
// writes to the variable declared outside it.
TEST(TemplateText, Range) {
  RunCases({
      {"{{range .Labels}}[{{.}}]{{end}}", "[bug][ui]"},
      {"{{range $i, $l := .Labels}}{{$i}}={{$l}} {{end}}", "0=bug 1=ui "},
      {"{{range $k, $v := .Meta}}{{$k}}:{{$v}};{{end}}", "a:1;b:2;"},
      {"{{range .Meta}}{{.}}{{end}}", "12"},
      {"{{range .None}}x{{else}}none{{end}}", "none"},
      {"{{range .Meta.missing}}x{{else}}nothing{{end}}", "nothing"},
      {"{{range .Nums}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}", "12"},
      {"{{range .Nums}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "134"},
      {"{{range $x := .Labels}}{{$x}}{{end}}", "bugui"},
      {"{{range .Labels}}{{$.Name}}{{end}}", "AdaAda"},
      {"{{$last := \"\"}}{{range .Labels}}{{$last = .}}{{end}}{{$last}}", "ui"},
  });
}

// A sub-template called without an argument has "no value" as its dot. The "r" row recurses: it
// prints the first number and calls itself with the rest, [2 3 4], then [3 4], then [4], until the
// empty list is false and ends it. A define under the template's own name supplies its body when
// the text holds nothing else.
TEST(TemplateText, DefineTemplateAndBlock) {
  RunCases({
      {"{{define \"t\"}}<{{.}}>{{end}}{{template \"t\" .Name}}{{template \"t\"}}",
       "<Ada><<no value>>"},
      {"{{block \"b\" .Count}}[{{.}}]{{end}}!", "[3]!"},
      {"{{define \"r\"}}{{if .}}{{index . 0}}{{template \"r\" slice . 1}}{{end}}{{end}}{{template "
       "\"r\" .Nums}}",
       "1234"},
      {"{{define \"prompt\"}}from define{{end}}", "from define"},
  });
}

// The piped value becomes the last argument of the next command: "x" sent to printf "%s-%s" "a"
// gives a-x, not x-a.
TEST(TemplateText, Pipelines) {
  RunCases({
      {"{{.Name | printf \"%s!\"}}", "Ada!"},
      {"{{\"x\" | printf \"%s-%s\" \"a\"}}", "a-x"},
      {"{{.Count | eq 3}}", "true"},
      {"{{.Labels | len | printf \"%03d\"}}", "002"},
      {"{{(len .Nums) | print}}", "4"},
  });
}

// and gives back its first false argument or else the last one, or its first true argument or else
// the last. The ".Missing" row passes only because and stops at false; evaluating that unknown
// field would be an error. eq with more than two arguments asks whether the first equals one of
// the others. len and index work on bytes, so "é" has length 2 and index "abc" 1 is 98. print puts
// a space between two operands only when neither is a string.
TEST(TemplateText, Builtins) {
  RunCases({
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} {{or 0 \"\"}}", "0 2 x "},
      {"{{and false .Missing}}", "false"},
      {"{{not 0}} {{not .Name}}", "true false"},
      {"{{len .Name}} {{len .Labels}} {{len .Meta}} {{len \"é\"}}", "3 2 2 2"},
      {"{{index .Labels 0}} {{index .Meta \"b\"}} [{{index .Meta \"zz\"}}] {{index \"abc\" 1}}",
       "bug 2 [] 98"},
      {"{{slice .Name 1}} {{slice .Name 1 2}} {{slice .Nums 1 3}} {{slice .Nums}}",
       "da d [2 3] [1 2 3 4]"},
      {"{{print \"a\" \"b\"}} {{print 1 2}} {{print \"a\" 1 \"b\"}} {{print .Nil}}",
       "ab 1 2 a1b <nil>"},
      {"{{println \"a\" 1}}", "a 1\n"},
      {"{{eq 1 1}} {{eq 1 2 1}} {{eq \"a\" \"b\"}} {{ne 1 2}} {{eq .Meta.zz .Nil}}",
       "true true false true true"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 1.5 2.5}} {{ge \"b\" \"a\"}} {{lt \"a\" \"b\"}}",
       "true true false true true"},
      {"{{html .Html}}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;"},
      {"{{js .Html}}", "\\u003Ca href\\u003D\\'x\\'\\u003E\\u0026\\\"\\u003C/a\\u003E"},
      {"{{urlquery \"a b&c/é\"}}", "a+b%26c%2F%C3%A9"},
      {"{{html 1 \"<\"}}", "1&lt;"},
  });
}

// A mismatch between verbs and arguments does not fail the execution; it is written into the
// output, as in "%!d(string=x)". A "*" takes its width from the arguments, so 4 7 prints 7 in four
// cells. The precision in "%.2s" counts characters: two of "héllo" are "hé", which is three bytes.
// A missing value prints "<nil>" here, unlike the "<no value>" of a plain action.
TEST(TemplateText, Printf) {
  RunCases({
      {"{{printf \"%d|%5d|%-5d|%05d|%+d|%x|%X|%o|%b|%#x\" 42 42 42 42 42 255 255 8 5 255}}",
       "42|   42|42   |00042|+42|ff|FF|10|101|0xff"},
      {"{{printf \"%s|%q|%8s|%-8s|%.2s|%x\" \"hi\" \"hi\" \"hi\" \"hi\" \"héllo\" \"hi\"}}",
       "hi|\"hi\"|      hi|hi      |hé|6869"},
      {"{{printf \"%f|%.2f|%8.3f|%e|%g|%g|%v\" 3.14159 3.14159 3.14159 1234.5 0.000012 100000.0 "
       "2.5}}",
       "3.141590|3.14|   3.142|1.234500e+03|1.2e-05|100000|2.5"},
      {"{{printf \"%t|%v|%c|%U|%%\" true .Labels 65 65}}", "true|[bug ui]|A|U+0041|%"},
      {"{{printf \"%v|%+v\" .Inner .Inner}}", "{x {7}}|{X:x Deep:{Y:7}}"},
      {"{{printf \"%q\" .Labels}}", "[\"bug\" \"ui\"]"},
      {"{{printf \"%d\" \"x\"}}|{{printf \"%d %d\" 1}}|{{printf \"%d\" 1 2}}",
       "%!d(string=x)|1 %!d(MISSING)|1%!(EXTRA int=2)"},
      {"{{printf \"%*d|%-*d|\" 4 7 3 8}}", "   7|8  |"},
      {"{{printf \"%s\" .Meta.missing}}", "<nil>"},
  });
}

// Columns start at 1 and point at the offending token, or at the opening braces when the whole
// action is at fault, as for a stray end. In the $v row the if, the declaration and the end take
// 11, 11 and 7 characters, so the next braces are columns 30 and 31 and $v is 32; it is undefined
// there because its scope closed with the if.
TEST(TemplateErrors, ParseErrorsNameLineAndColumn) {
  RunCases({
      {"a {{.Name", "PARSE ERROR: template: prompt:1:3: unclosed action"},
      {"line\n  {{if .Yes}}x", "PARSE ERROR: template: prompt:2:15: unexpected EOF"},
      {"{{end}}", "PARSE ERROR: template: prompt:1:1: unexpected {{end}}"},
      {"{{else}}", "PARSE ERROR: template: prompt:1:1: unexpected {{else}}"},
      {"{{nope 1}}", "PARSE ERROR: template: prompt:1:3: function \"nope\" not defined"},
      {"{{$x}}", "PARSE ERROR: template: prompt:1:3: undefined variable \"$x\""},
      {"{{if .Yes}}{{$v := 1}}{{end}}{{$v}}",
       "PARSE ERROR: template: prompt:1:32: undefined variable \"$v\""},
      {"{{break}}", "PARSE ERROR: template: prompt:1:3: {{break}} outside {{range}}"},
      {"{{.Name }", "PARSE ERROR: template: prompt:1:9: unrecognized character in action: '}'"},
      {"{{\"abc}}", "PARSE ERROR: template: prompt:1:3: unterminated quoted string"},
      {"{{/* open", "PARSE ERROR: template: prompt:1:1: unclosed comment"},
      {"{{/* c */ .Name}}",
       "PARSE ERROR: template: prompt:1:1: comment ends before closing delimiter"},
      {"{{(.Name}}", "PARSE ERROR: template: prompt:1:9: unclosed left paren"},
      {"{{}}", "PARSE ERROR: template: prompt:1:3: missing value for command"},
      {"{{\"a\"\"b\"}}", "PARSE ERROR: template: prompt:1:6: unexpected \"\\\"b\\\"\" in operand"},
      {"{{.Name | \"x\"}}",
       "PARSE ERROR: template: prompt:1:11: non executable command in pipeline stage 2"},
      {"{{template .Name}}",
       "PARSE ERROR: template: prompt:1:12: unexpected \".Name\" in template clause"},
      {"{{if}}{{end}}", "PARSE ERROR: template: prompt:1:5: missing value for if"},
      {"{{range .Labels}}{{else}}{{else}}{{end}}",
       "PARSE ERROR: template: prompt:1:26: expected end; found {{else}}"},
      {"{{1x}}", "PARSE ERROR: template: prompt:1:3: bad number syntax: \"1x\""},
  });
}

// The prefix carries the parsed template's name, while "executing" names the sub-template being
// run, as the "d" and "loop" rows show. A wrong argument count is reported without "error
// calling", which marks failures raised by the function itself. A literal as a later pipeline
// stage is already refused by Parse, so that row expects a parse error, but a literal given an
// argument fails only on execution. The depth limit ends a template that calls itself without a
// condition.
TEST(TemplateErrors, ExecutionErrorsNameTheNode) {
  RunCases({
      {"ok {{.Nope}}",
       "EXEC ERROR: template: prompt:1:6: executing \"prompt\" at <.Nope>: can't evaluate field "
       "Nope "
       "in type Data"},
      {"\n {{.Inner.Deep.Z}}",
       "EXEC ERROR: template: prompt:2:4: executing \"prompt\" at <.Inner.Deep.Z>: can't evaluate "
       "field Z in type Deep"},
      {"{{.Name.Len}}",
       "EXEC ERROR: template: prompt:1:3: executing \"prompt\" at <.Name.Len>: can't evaluate "
       "field "
       "Len in type string"},
      {"{{index .Labels 5}}",
       "EXEC ERROR: template: prompt:1:3: executing \"prompt\" at <index .Labels 5>: error "
       "calling index: index out of range: 5"},
      {"{{len 3}}",
       "EXEC ERROR: template: prompt:1:3: executing \"prompt\" at <len 3>: error calling len: len "
       "of type int"},
      {"{{lt 1 \"a\"}}",
       "EXEC ERROR: template: prompt:1:3: executing \"prompt\" at <lt 1 \"a\">: error calling lt: "
       "incompatible types for comparison"},
      {"{{eq .Labels .Labels}}",
       "EXEC ERROR: template: prompt:1:3: executing \"prompt\" at <eq .Labels .Labels>: error "
       "calling eq: non-comparable type [bug ui]: list"},
      {"{{not 1 2}}",
       "EXEC ERROR: template: prompt:1:3: executing \"prompt\" at <not 1 2>: wrong number of args "
       "for "
       "not: want 1 got 2"},
      {"{{range .Count}}{{end}}",
       "EXEC ERROR: template: prompt:1:9: executing \"prompt\" at <.Count>: range can't "
       "iterate over 3"},
      {"{{template \"none\"}}",
       "EXEC ERROR: template: prompt:1:1: executing \"prompt\" at <{{>: no such template "
       "\"none\""},
      {"{{define \"d\"}}{{.X}}{{end}}{{template \"d\" 1}}",
       "EXEC ERROR: template: prompt:1:17: executing \"d\" at <.X>: can't evaluate field X in type "
       "int"},
      {"{{.Name 1}}",
       "EXEC ERROR: template: prompt:1:3: executing \"prompt\" at <.Name>: Name has arguments but "
       "cannot be invoked as function"},
      {"{{1 | print | 2}}",
       "PARSE ERROR: template: prompt:1:15: non executable command in pipeline stage 3"},
      {"{{\"x\" 1}}",
       "EXEC ERROR: template: prompt:1:3: executing \"prompt\" at <\"x\">: can't give argument to "
       "non-function \"x\""},
      {"{{define \"loop\"}}{{template \"loop\"}}{{end}}{{template \"loop\"}}",
       "EXEC ERROR: template: prompt:1:18: executing \"loop\" at <{{>: exceeded maximum template "
       "depth (1000)"},
  });
}

// Execute appends as it goes, so the literal text ahead of the failing action reaches out and the
// text after it does not. The ASSERT lines guard the dereference of t and the call to error() that
// follow.
TEST(TemplateErrors, OutputBeforeAnErrorIsKept) {
  auto t = Template::Parse("prompt", "before {{.Nope}} after");
  ASSERT_TRUE(t);
  std::string out;
  auto st = (*t)->Execute(out, Data());
  ASSERT_FALSE(st);
  EXPECT_EQ(out, "before ");
  EXPECT_THAT(st.error().Text(), HasSubstr("can't evaluate field Nope"));
}

// "No value" and nil are both false yet print differently. A record is true even with no fields,
// while an empty list or map is false.
TEST(TemplateValues, TruthAndDefaultText) {
  struct {
    Value v;
    bool truth;
    const char* text;
  } cases[] = {
      {Value(), false, "<no value>"},
      {Value::Nil(), false, "<nil>"},
      {Value(0), false, "0"},
      {Value(-2), true, "-2"},
      {Value(0.0), false, "0"},
      {Value(""), false, ""},
      {Value("x"), true, "x"},
      {Value::StringList({}), false, "[]"},
      {Value::Map({}), false, "map[]"},
      {Value::Map({{"k", Value::StringList({"a", "b"})}}), true, "map[k:[a b]]"},
      {Value::Record("R", {}), true, "{}"},
      {Value(1e21), true, "1e+21"},
      {Value(-0.5), true, "-0.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTrue(c.v), c.truth) << c.text;
    EXPECT_EQ(FormatValue(c.v), c.text);
  }
}

}  // namespace
}  // namespace lumect::pdash::tmpl
