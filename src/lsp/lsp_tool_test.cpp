/*
 * Runs LSPTool from its arguments to the text it returns, first against a scripted server and then
 * against clangd and pylsp where they are installed. CallArgs and At build the arguments, RunTool
 * makes the call under a deadline, and RunText and RunError add the expectation of success or
 * failure. The tool keeps a server running between calls, so the fixtures shut it down before they
 * remove the project folder it works in. Positions are 1-based in the tool's arguments and output,
 * and 0-based in the protocol.
 */
#include "tools/lsp_tool.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "lsp/server.h"
#include "lsp/test_env.h"
#include "tools/environment.h"

namespace lumect::tools {
namespace {

using lsp::testing::CopyFixture;
using lsp::testing::MakeTempDir;
using lsp::testing::Reaped;

// Positions are doubles, so that a test can also pass a fraction such as 1.9. Nothing is checked
// here; bad values are meant to reach the tool.
Args CallArgs(const std::string& op, const std::string& path, double line, double character) {
  Args args;
  args["operation"] = op;
  args["filePath"] = path;
  args["line"] = line;
  args["character"] = character;
  return args;
}

// The arguments for the position of needle (its occurrence-th match) on a 1-based line.
Args At(const std::string& op, const std::string& path, int line, const std::string& needle,
        int occurrence = 0) {
  // An unreadable file counts as empty text, and the needle check below then reports it.
  std::string text = base::ReadFile(path).value_or("");
  size_t start = 0;
  for (int i = 1; i < line; ++i) start = text.find('\n', start) + 1;
  std::string lineText = text.substr(start, text.find('\n', start) - start);
  size_t at = lineText.find(needle);
  // Searching from at + 1 finds the next match, so occurrence 0 is the first one on the line.
  for (int i = 0; i < occurrence; ++i) at = lineText.find(needle, at + 1);
  EXPECT_NE(at, std::string::npos) << needle << " not on line " << line;
  // Turns the offset into a 1-based column: offset 4 becomes character 5. It counts bytes, which
  // equals characters only while the text before the needle is ASCII.
  return CallArgs(op, path, line, static_cast<double>(at + 1));
}

base::Result<std::string> RunTool(LSPTool& tool, Environment& env, const Args& args) {
  // The deadline keeps a server that does not answer from hanging the whole test run.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  auto r = tool.Run(ctx, env, args);
  // Called before the result is examined, so that it happens on success and failure alike.
  cancel();
  if (!r) return base::Fail(r.error());
  return (*r)->String();
}

std::string RunText(LSPTool& tool, Environment& env, const Args& args) {
  auto r = RunTool(tool, env, args);
  // What follows << is evaluated only when the check fails, so error() is not asked of a
  // successful result.
  EXPECT_TRUE(r) << r.error().Text();
  return r.value_or("");
}

std::string RunError(LSPTool& tool, Environment& env, const Args& args) {
  auto r = RunTool(tool, env, args);
  // The reverse of RunText: here the value is read only when the call succeeded against
  // expectation.
  EXPECT_FALSE(r) << *r;
  return r ? "" : r.error().Text();
}

// Servers index in the background: some answers fill in a little after the document opens.
std::string RunUntil(LSPTool& tool, Environment& env, const Args& args, const std::string& want) {
  // A steady clock keeps the limit right even if the system time is changed during the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::string got;
  // Asks again every 250 ms until the answer contains want. On a timeout the last answer is
  // returned, so the caller's own check fails and shows it.
  while (std::chrono::steady_clock::now() < until) {
    got = RunText(tool, env, args);
    if (got.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return got;
}

TEST(LSPToolTest, Declaration) {
  LSPTool tool;
  EXPECT_EQ(tool.Name(), "lsp");
  auto schema = ParamsToJSONSchema(tool.Params());
  // Arrays compare in order, so the parameters must also be declared in this order.
  EXPECT_EQ(schema["required"], base::Json::array({"operation", "filePath", "line", "character"}));
  // The count has to change along with the list of operations.
  EXPECT_EQ(schema["properties"]["operation"]["enum"].size(), 9u);
  EXPECT_TRUE(tool.Description().starts_with("Interact with Language Server Protocol"));
}

TEST(LSPToolTest, ArgumentErrors) {
  lsp::testing::IsolateEnvironment();
  std::string dir = MakeTempDir();
  // An empty folder that later serves as the whole PATH, so that no language server can be found.
  std::string emptyBin = MakeTempDir();
  LocalEnvironment env;
  env.Dir = dir;
  env.AllowedPaths = {dir};
  LSPTool tool;
  Args noOp = CallArgs("", "a.go", 1, 1);
  Args noPath = CallArgs("hover", "", 1, 1);
  // This path is outside the allowed folder and has an unsupported type, yet the expected error is
  // about the character: the position is checked before the path.
  Args textChar = CallArgs("hover", "/nowhere/a.txt", 1, 1);
  // A string in place of a number gets the same message as a number below 1.
  textChar["character"] = "3";
  // The rows pin down which error comes first and how paths are resolved. "sub/../../escape.go" is
  // joined to dir and folded, which leaves escape.go beside dir, outside the allowed folder. A
  // position of 1.9 is accepted, so that row fails only on its file type, and the extension is
  // reported with its case as written.
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{}, "operation is required"},
      {noOp, "operation is required"},
      {noPath, "filePath is required"},
      {CallArgs("hover", "/nowhere/a.txt", 0, 1), "line must be >= 1"},
      {textChar, "character must be >= 1"},
      {CallArgs("hover", "/etc/passwd.go", 1, 1), "path not allowed: /etc/passwd.go"},
      {CallArgs("hover", "sub/../../escape.go", 1, 1),
       "path not allowed: " + std::filesystem::path(dir).parent_path().string() + "/escape.go"},
      {CallArgs("hover", "notes.txt", 1, 1), "unsupported file type: .txt"},
      {CallArgs("hover", "x/../Makefile", 1, 1), "unsupported file type: "},
      {CallArgs("hover", "README.MD", 1.9, 1.9), "unsupported file type: .MD"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunError(tool, env, c.args), c.want);
  std::filesystem::remove_all(dir);

  ::setenv("PATH", emptyBin.c_str(), 1);
  // main.go was not created and its folder is gone by now, yet the error names the server: it is
  // started before the file is read.
  EXPECT_EQ(RunError(tool, env, CallArgs("hover", "main.go", 1, 1)),
            "failed to start LSP server for go: LSP server \"gopls\" not found in PATH — "
            "install it to enable code intelligence for go");
  std::filesystem::remove_all(emptyBin);
  // PATH still names a folder that was just removed, and the tests that follow in this process
  // share the environment.
  lsp::testing::IsolateEnvironment();
}

// The scripted server stands in for clangd, so the answers are whatever a test puts in them.
class FakeServerToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lsp::testing::IsolateEnvironment();
    dir_ = MakeTempDir();
    std::string bin = dir_ + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir_ + "/src");
    // The script must be called clangd because that is the command for cpp. With exec, Python
    // replaces the shell, so the process id the tool holds is that of the server itself and not of
    // a shell around it.
    ASSERT_TRUE(base::WriteFile(bin + "/clangd",
                                std::string("#!/bin/sh\nexec ") + lsp::testing::kPython + " " +
                                    lsp::testing::FakeServerScript() + " \"$@\"\n",
                                0755));
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    // Only the path is fixed here; Answer writes the file later, and a test may replace it while
    // the server runs.
    answers_ = dir_ + "/answers.json";
    ::setenv("FAKE_LSP_ANSWERS", answers_.c_str(), 1);
    file_ = dir_ + "/src/a.cpp";
    ASSERT_TRUE(base::WriteFile(file_, "int fooBar(int x);\nint y = fooBar(1);\n"));
    env_.Dir = dir_;
    // Only src is allowed although the working folder is dir_, so a location elsewhere in the
    // project is filtered out as well.
    env_.AllowedPaths = {dir_ + "/src"};
  }
  void TearDown() override {
    // The server goes first, since its script and its working files are in the folder removed
    // next.
    tool_.Shutdown();
    std::filesystem::remove_all(dir_);
    ::unsetenv("FAKE_LSP_ANSWERS");
    lsp::testing::IsolateEnvironment();
  }

  // Replaces all answers at once: a method left out of the new text no longer has the answer it
  // had before.
  void Answer(const std::string& json) { ASSERT_TRUE(base::WriteFile(answers_, json)); }
  // Gives the same server the tool uses for the test file, starting it if needed. The language and
  // folder must match those of the tool's own calls, or a test would question another process.
  std::shared_ptr<lsp::Server> Running() {
    auto s = tool_.GetOrStartServer(base::Context::Background(), "cpp", dir_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  // Asks the scripted server what it has received so far, using its own test methods. A failed
  // call gives a null value.
  base::Json Seen(const std::string& what) {
    auto r = Running()->Call(base::Context::Background(), what);
    return r ? base::Parse(*r).value() : base::Json();
  }
  // Does no escaping, so it suits only paths made of plain characters.
  std::string Uri(const std::string& rel) { return "file://" + dir_ + "/" + rel; }

  std::string dir_, answers_, file_;
  LocalEnvironment env_;
  LSPTool tool_;
};

TEST_F(FakeServerToolTest, AnswersAreFilteredByThePathRule) {
  // Each list mixes in or consists of locations outside src, so a filter that is skipped for one
  // operation shows up in its text.
  Answer(R"({"textDocument/definition": [
      {"uri": ")" +
         Uri("src/a.cpp") + R"(", "range": {"start": {"line": 0, "character": 4}}},
      {"uri": "file:///usr/include/stdio.h", "range": {"start": {"line": 1, "character": 1}}}],
    "textDocument/references": [
      {"uri": "file:///usr/include/stdio.h", "range": {"start": {"line": 1, "character": 1}}}],
    "workspace/symbol": [
      {"name": "fooBar", "kind": 12, "location": {"uri": ")" +
         Uri("src/a.cpp") +
         R"(", "range": {"start": {"line": 0}}}},
      {"name": "fooBar", "kind": 12, "location": {"uri": ")" +
         Uri("other/b.cpp") + R"(", "range": {"start": {"line": 3}}}}]})");
  // The count is taken after filtering: two locations come in and one is printed. Its protocol
  // position 0, 4 is shown as 1:5.
  EXPECT_EQ(RunText(tool_, env_, CallArgs("goToDefinition", "src/a.cpp", 2, 9)),
            "Definition (1):\n  " + file_ + ":1:5\n");
  // When the filter removes every location, the text is the same as for no answer at all.
  EXPECT_EQ(RunText(tool_, env_, CallArgs("findReferences", file_, 2, 9)), "No references found");
  // The query is the word under the position: here the "(" right after fooBar.
  EXPECT_EQ(RunText(tool_, env_, CallArgs("workspaceSymbol", file_, 2, 15)),
            "Workspace Symbols (1):\n  [Function] fooBar — " + file_ + ":1\n");
  auto params = Seen("test/params");
  EXPECT_EQ(params["workspace/symbol"], base::Json({{"query", "fooBar"}}));
  EXPECT_EQ(params["textDocument/definition"]["position"],
            base::Json({{"line", 1}, {"character", 8}}));
  EXPECT_EQ(params["textDocument/references"]["context"],
            base::Json({{"includeDeclaration", true}}));
  // Each call sends the file as it is on disk now: one open, then changes.
  auto docs = Seen("test/docs");
  // Three tool calls have been made, so three document messages are expected. The size is asserted
  // because the indexing below depends on it.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0]["method"], "textDocument/didOpen");
  EXPECT_EQ(docs[2]["params"]["textDocument"]["version"], 3);
}

TEST_F(FakeServerToolTest, SymbolsAndCallHierarchy) {
  // The data member has no meaning for the tool; it is there to show that unknown parts of an item
  // survive the round trip.
  Answer(R"({"textDocument/documentSymbol": [
      {"name": "Shape", "kind": 5, "range": {"start": {"line": 0}}, "children": [
        {"name": "Area", "kind": 6, "range": {"start": {"line": 1}}}]}],
    "textDocument/prepareCallHierarchy": [
      {"name": "fooBar", "kind": 12, "uri": ")" +
         Uri("src/a.cpp") +
         R"(", "range": {"start": {"line": 0}}, "data": {"opaque": [1, 2]}}],
    "callHierarchy/outgoingCalls": [
      {"to": {"name": "helper", "kind": 12, "uri": ")" +
         Uri("src/a.cpp") +
         R"(", "range": {"start": {"line": 5}}}},
      {"to": {"name": "printf", "kind": 12, "uri": "file:///usr/include/stdio.h",
         "range": {"start": {"line": 9}}}}]})");
  // Nested symbols are indented under their parent, and the heading of such a tree carries no
  // count.
  EXPECT_EQ(RunText(tool_, env_, CallArgs("documentSymbol", file_, 1, 1)),
            "Document Symbols:\n  [Class] Shape — line 1\n    [Method] Area — line 2\n");
  EXPECT_EQ(RunText(tool_, env_, CallArgs("prepareCallHierarchy", file_, 1, 5)),
            "Call Hierarchy:\n  [Function] fooBar — " + file_ + ":1\n");
  EXPECT_EQ(RunText(tool_, env_, CallArgs("outgoingCalls", file_, 1, 5)),
            "Outgoing Calls (1):\n  [Function] helper — " + file_ + ":6\n");
  // The item goes back to the server unchanged.
  auto params = Seen("test/params");
  // A server may need data to recognise its own item in the follow-up request.
  EXPECT_EQ(params["callHierarchy/outgoingCalls"]["item"]["data"],
            base::Json::parse(R"({"opaque": [1, 2]})"));

  // Replaces the answers while the server keeps running, so the next call gets null for the same
  // request.
  Answer(R"({"textDocument/prepareCallHierarchy": null})");
  EXPECT_EQ(RunText(tool_, env_, CallArgs("incomingCalls", file_, 1, 5)),
            "No call hierarchy item found at this position");
  auto methods = Seen("test/methods");
  // Without an item there is nothing to ask about, so the second request must not be sent at all.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "callHierarchy/incomingCalls"), 0);
}

TEST_F(FakeServerToolTest, UnknownOperationAfterTheDocumentIsSent) {
  Answer("{}");
  // The operation is rejected only after the file was opened on the server, which is why one
  // document message is expected below.
  EXPECT_EQ(RunError(tool_, env_, CallArgs("rename", file_, 1, 1)), "unknown operation: rename");
  auto docs = Seen("test/docs");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["params"]["textDocument"]["uri"], Uri("src/a.cpp"));
  EXPECT_EQ(docs[0]["params"]["textDocument"]["languageId"], "cpp");
  // Only the beginning is compared, since the rest is the system's wording of the reason.
  EXPECT_TRUE(RunError(tool_, env_, CallArgs("hover", dir_ + "/src/missing.cpp", 1, 1))
                  .starts_with("cannot read file: open " + dir_ + "/src/missing.cpp: "));
}

// A server that dies mid-request, or sends a frame above the limit, fails that call; the next
// call gets a fresh server and the old one is reaped.
TEST_F(FakeServerToolTest, ADeadServerIsReplaced) {
  // Both ways of failing must look the same to the caller. In the second round the server that
  // fails is the replacement started in the first.
  for (const char* action : {"die", "oversize"}) {
    Answer(std::string(R"({"textDocument/hover": {"__do__": ")") + action + R"("}})");
    // Taken before the failing call, because afterwards Running would return or start a different
    // process.
    pid_t before = Running()->Pid();
    EXPECT_EQ(RunError(tool_, env_, CallArgs("hover", file_, 1, 1)), "LSP server exited") << action;

    // The new answer has to be in place before the next call, or the fresh server would fail in
    // the same way.
    Answer(R"({"textDocument/hover": {"contents": {"kind": "markdown", "value": "int fooBar"}}})");
    EXPECT_EQ(RunText(tool_, env_, CallArgs("hover", file_, 1, 5)), "int fooBar") << action;
    pid_t after = Running()->Pid();
    EXPECT_NE(before, after) << action;
    // A different process id alone would not show that the old process was waited for.
    EXPECT_TRUE(Reaped(before)) << action << ": the dead server was left behind";
  }
  Answer(R"({"textDocument/hover": null})");
  // The last replacement server is still running, and a null hover is an ordinary answer rather
  // than an error.
  EXPECT_EQ(RunText(tool_, env_, CallArgs("hover", file_, 1, 5)), "No hover information available");
}

// Real servers on small projects. One tool per suite, so each server starts once.
class ClangdTest : public ::testing::Test {
 protected:
  // The fixture object is created anew for each test, so the project and the tool are kept in
  // static members and live as long as the suite.
  static void SetUpTestSuite() {
    lsp::testing::IsolateEnvironment();
    root_ = new std::string(CopyFixture("cpp_project"));
    tool_ = new LSPTool();
  }
  static void TearDownTestSuite() {
    // The server stops before the tool is deleted and before its project disappears.
    tool_->Shutdown();
    delete tool_;
    // The project is a subfolder of what was created for it, so the parent is removed. This must
    // come before root_ is deleted.
    std::filesystem::remove_all(std::filesystem::path(*root_).parent_path());
    delete root_;
  }
  void SetUp() override {
    // A machine without clangd skips these tests instead of failing them.
    if (!base::LookPath("clangd")) GTEST_SKIP() << "clangd is not installed";
    lsp::testing::IsolateEnvironment();
    // env_ belongs to the single test, so a path rule set in one does not carry over to the next.
    // AllowedPaths stays empty here, which leaves the answers unrestricted.
    env_.Dir = *root_;
  }
  std::string Main() const { return *root_ + "/src/main.cpp"; }

  static std::string* root_;
  static LSPTool* tool_;
  LocalEnvironment env_;
};
std::string* ClangdTest::root_ = nullptr;
LSPTool* ClangdTest::tool_ = nullptr;

TEST_F(ClangdTest, Navigation) {
  EXPECT_EQ(RunText(*tool_, env_, At("goToDefinition", Main(), 21, "add")),
            "Definition (1):\n  " + Main() + ":6:5\n");
  // Asked at the definition itself, which is listed among its own references as 6:5.
  std::string refs = RunText(*tool_, env_, At("findReferences", Main(), 6, "add"));
  EXPECT_TRUE(refs.starts_with("References (")) << refs;
  // Each place is searched for separately, so the order and the total are left to the server.
  for (const char* at : {":6:5\n", ":8:27\n", ":12:38\n", ":21:26\n"}) {
    EXPECT_NE(refs.find(Main() + at), std::string::npos) << at << " in " << refs;
  }
  std::string hover = RunText(*tool_, env_, At("hover", Main(), 6, "add"));
  EXPECT_NE(hover.find("add"), std::string::npos) << hover;
  EXPECT_NE(hover.find("Adds two numbers."), std::string::npos) << hover;

  std::string impl = RunUntil(*tool_, env_, At("goToImplementation", Main(), 21, "Area"), "12:");
  EXPECT_EQ(impl, "Implementations (1):\n  " + Main() + ":12:7\n");
}

TEST_F(ClangdTest, PathRuleDropsLocationsOutsideTheAllowedFolders) {
  std::string header = *root_ + "/include/shapes.h";
  // Without a path rule the header under include is reported. This is the baseline for the same
  // query below.
  EXPECT_EQ(RunText(*tool_, env_, At("goToDefinition", Main(), 20, "Shape")),
            "Definition (1):\n  " + header + ":5:7\n");
  // The rule changes between two calls to the same running server, so the filter must use the
  // environment of the current call.
  env_.AllowedPaths = {*root_ + "/src"};
  EXPECT_EQ(RunText(*tool_, env_, At("goToDefinition", Main(), 20, "Shape")),
            "No definition found");
  // A forbidden path in the arguments is an error, while a forbidden location in an answer is
  // silently dropped. At reads the header directly, not through the tool.
  EXPECT_EQ(RunError(*tool_, env_, At("hover", header, 5, "Shape")), "path not allowed: " + header);
}

TEST_F(ClangdTest, Symbols) {
  std::string symbols = RunText(*tool_, env_, CallArgs("documentSymbol", Main(), 1, 1));
  // The parenthesis opens a count, unlike the heading of a nested tree; the number itself is left
  // open.
  EXPECT_TRUE(symbols.starts_with("Document Symbols (")) << symbols;
  for (const char* want : {"[Namespace] geo — line 3\n", "[Function] add — line 6\n",
                           "[Class] Square — line 10\n", "[Function] main — line 18\n"}) {
    EXPECT_NE(symbols.find(want), std::string::npos) << want << " in " << symbols;
  }
  // The position only supplies the query word, twice; the search itself covers the project and may
  // need the index first.
  std::string ws = RunUntil(*tool_, env_, At("workspaceSymbol", Main(), 8, "twice"), "twice");
  EXPECT_NE(ws.find("[Function] twice — " + Main() + ":8\n"), std::string::npos) << ws;
}

TEST_F(ClangdTest, CallHierarchy) {
  std::string items = RunText(*tool_, env_, At("prepareCallHierarchy", Main(), 8, "twice"));
  EXPECT_EQ(items, "Call Hierarchy:\n  [Function] twice — " + Main() + ":8\n");
  // Callers come from the index, so the call is repeated until main shows up, and only then
  // compared in full.
  std::string incoming = RunUntil(*tool_, env_, At("incomingCalls", Main(), 8, "twice"), "main");
  EXPECT_EQ(incoming, "Incoming Calls (1):\n  [Function] main — " + Main() + ":18\n");
}

class PylspTest : public ::testing::Test {
 protected:
  // Arranged like the clangd suite, but with its own static members, so the two suites share
  // neither a project nor a server.
  static void SetUpTestSuite() {
    lsp::testing::IsolateEnvironment();
    root_ = new std::string(CopyFixture("py_project"));
    tool_ = new LSPTool();
  }
  static void TearDownTestSuite() {
    tool_->Shutdown();
    delete tool_;
    std::filesystem::remove_all(std::filesystem::path(*root_).parent_path());
    delete root_;
  }
  void SetUp() override {
    lsp::testing::IsolateEnvironment();
    // Without pylsp the tests are skipped, as in the clangd suite.
    if (!base::LookPath("pylsp")) GTEST_SKIP() << "pylsp is not installed";
    env_.Dir = *root_;
  }

  static std::string* root_;
  static LSPTool* tool_;
  LocalEnvironment env_;
};
std::string* PylspTest::root_ = nullptr;
LSPTool* PylspTest::tool_ = nullptr;

TEST_F(PylspTest, NavigationAndSymbols) {
  std::string app = *root_ + "/pkg/app.py";
  std::string geometry = *root_ + "/pkg/geometry.py";
  // A relative path is taken against the working folder.
  Args relative = At("goToDefinition", app, 6, "area");
  // At needs the full path to read the file, so the relative form is put in only afterwards.
  relative["filePath"] = "pkg/app.py";
  EXPECT_EQ(RunText(*tool_, env_, relative), "Definition (1):\n  " + geometry + ":4:5\n");
  std::string refs = RunText(*tool_, env_, At("findReferences", geometry, 4, "area"));
  EXPECT_TRUE(refs.starts_with("References (")) << refs;
  for (const std::string& at : {geometry + ":4:5\n", app + ":6:12\n", app + ":6:40\n"}) {
    EXPECT_NE(refs.find(at), std::string::npos) << at << " in " << refs;
  }
  std::string hover = RunText(*tool_, env_, At("hover", app, 6, "area"));
  EXPECT_NE(hover.find("Return the area of a rectangle."), std::string::npos) << hover;

  std::string symbols = RunText(*tool_, env_, CallArgs("documentSymbol", geometry, 1, 1));
  EXPECT_TRUE(symbols.starts_with("Document Symbols (")) << symbols;
  for (const char* want : {"[Function] area — line 4\n", "[Class] Circle — line 9\n"}) {
    EXPECT_NE(symbols.find(want), std::string::npos) << want << " in " << symbols;
  }

  // An allowed path may be a single file. app.py can still be queried, but the definition in
  // geometry.py beside it is filtered out.
  env_.AllowedPaths = {app};
  EXPECT_EQ(RunText(*tool_, env_, At("goToDefinition", app, 6, "area")), "No definition found");
}

}  // namespace
}  // namespace lumect::tools
