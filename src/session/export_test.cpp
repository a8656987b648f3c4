/*
 * Tests the exports of a session from start to end: a fixture session and a sub-agent trace go
 * through BuildExportBundle, and the Markdown, HTML and JSON that come out are held against golden
 * files and single expected strings. Fixture writes real files to disk first, because artifacts
 * show what the files hold at the time of the export, not what the tool calls said. Further tests
 * feed in awkward identifiers, paths that are not regular files, and markup placed in texts. For
 * the markup the page is parsed with Gumbo and its elements are counted, so the check does not
 * rest on string matching alone.
 */
#include "session/export.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/file.h"
#include "session/session_testing.h"

namespace lumect::session {
namespace {

using testing::Msg;
using testing::TempState;

// ParseRFC3339 gives a result that is dereferenced unchecked here, so pass only well-formed
// literals.
base::Time At(std::string_view t) {
  return *base::ParseRFC3339(t);
}

provider::Message Call(std::string text, std::vector<provider::ToolCallResult> calls) {
  provider::Message m = Msg("assistant", std::move(text));
  m.ToolCalls = std::move(calls);
  return m;
}

// Files under a fixed folder, so that the golden files name stable paths.
constexpr const char* kFiles = "/tmp/lumect-session-export-fixture";

// Starts from an empty folder, so leftovers of an earlier run cannot change the artifacts. The
// caller must build its bundle while the files still exist, and removes the folder afterwards.
Session Fixture() {
  std::filesystem::remove_all(kFiles);
  std::filesystem::create_directories(std::string(kFiles) + "/src");
  EXPECT_TRUE(
      base::WriteFile(std::string(kFiles) + "/src/main.go", "package main\n\nfunc main() {}\n"));
  // The content must exceed kArtifactMaxBytes: 300000 bytes against a limit of 262144, so the
  // export has to cut it. The loop overshoots to 300006 bytes, a multiple of the 21-byte line, and
  // the resize makes the size exact.
  std::string big;
  while (big.size() < 300000) big += "line of a large file\n";
  big.resize(300000);
  EXPECT_TRUE(base::WriteFile(std::string(kFiles) + "/big.txt", big));
  // The explicit length of 4 keeps the NUL and the byte behind it; built from a plain C string the
  // content would end after "PK".
  EXPECT_TRUE(base::WriteFile(std::string(kFiles) + "/blob.bin", std::string("PK\0\x01", 4)));

  Session s;
  s.ID = "0a1b2c3d";
  s.CreatedAt = At("2026-12-15T10:00:00Z");
  // A zone offset and a fraction of a second, so the golden files also pin how such a time is
  // printed.
  s.UpdatedAt = At("2026-12-15T11:30:05.5+01:00");
  s.Provider = "Acme";
  s.Model = "model-x";
  s.Directory = kFiles;
  s.Title = "Export **demo**";
  s.Summary = "write some files";
  // The calls cover the artifact cases: c1 names a file that exists, c2 has arguments that are not
  // JSON and so names no path, c3 is too large, c4 is binary, and c5 names a file that Fixture
  // does not create. That makes four artifacts from five calls.
  s.Messages = {
      Msg("system", "You are helpful.\nBe brief."),
      Msg("user", "write some files\n\nplease"),
      Call("On it.", {{"c1", "write_file", R"({"path":"src/main.go","content":"x"})"},
                      {"c2", "write_file", "not json"}}),
      Msg("tool", "wrote src/main.go"),
      Call("", {{"c3", "edit_file", R"({"path":"big.txt"})"},
                {"c4", "write_file", R"({"path":"blob.bin"})"},
                {"c5", "write_file", R"({"path":"gone.ts"})"}}),
      Msg("assistant", "Done. See `main.go` and **bold**."),
  };
  return s;
}

// ParentID repeats the ID of the session from Fixture; keep the two in step.
SubAgentTrace FixtureTrace() {
  SubAgentTrace t;
  t.ID = "sub-1";
  t.ParentID = "0a1b2c3d";
  t.Task = "check the go file";
  t.Depth = 1;
  t.Status = "completed";
  t.StartedAt = At("2026-12-15T10:10:00Z");
  t.CompletedAt = At("2026-12-15T10:12:00Z");
  t.ToolCount = 1;
  // The same file once more, by a path with "..": one artifact.
  t.Messages = {Msg("user", "check the go file"),
                Call("", {{"s1", "edit_file", R"({"path":"src/../src/main.go"})"}}),
                Msg("tool", "ok")};
  return t;
}

TEST(Export, GoldenMarkdownAndHTML) {
  TempState st;
  Store store = st.MakeStore();
  Session s = Fixture();
  // The trace is saved under the session's ID before the bundle is built, since BuildExportBundle
  // loads the traces from the store.
  ASSERT_TRUE(SaveSubAgentTrace(store, s.ID, FixtureTrace()));
  ExportBundle b = BuildExportBundle(store, s);
  ASSERT_EQ(b.SubAgentTraces.size(), 1u);
  // Four and not five: the trace's "src/../src/main.go" resolves to the path the session already
  // listed. The order is that of first mention in the session.
  ASSERT_EQ(b.Artifacts.size(), 4u);
  EXPECT_EQ(b.Artifacts[0].Path, std::string(kFiles) + "/src/main.go");
  EXPECT_TRUE(b.Artifacts[1].Truncated);
  EXPECT_EQ(b.Artifacts[1].Content.size(), kArtifactMaxBytes);
  EXPECT_TRUE(b.Artifacts[2].Binary);
  EXPECT_TRUE(b.Artifacts[3].Missing);
  testing::ExpectGolden("export_bundle.md", b.Markdown());
  testing::ExpectGolden("export_bundle.html", b.HTML());
  testing::ExpectGolden("export_session.md", ExportMarkdown(s));

  auto json = b.JSON();
  ASSERT_TRUE(json);
  auto parsed = base::Parse(*json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["sub_agent_traces"][0]["id"], "sub-1");
  EXPECT_EQ((*parsed)["artifacts"][3]["missing"], true);
  // A session exported alone has no artifacts, and the key is left out rather than written as an
  // empty list. This is a plain substring search in the JSON text.
  EXPECT_FALSE(ExportJSON(s)->contains("artifacts"));
  std::filesystem::remove_all(kFiles);
}

TEST(Export, Helpers) {
  // The runs here are 1, 1 and 4 long, so the longest is 4, and a text without backticks gives 0.
  EXPECT_EQ(detail::LongestBacktickRun("a `b` ```` c"), 4u);
  EXPECT_EQ(detail::LongestBacktickRun("none"), 0u);
  struct Case {
    std::string path, lang;
  } cases[] = {{"a/b.go", "go"},        {"x.PY", "python"}, {"c.ts", "javascript"},
               {"d.tsx", "javascript"}, {"e.zsh", "bash"},  {"f.md", "markdown"},
               {"g.json", "json"},      {"Makefile", ""},   {"dir.go/file", ""}};
  // The extension is matched without regard to case, and a dot in a folder name does not count:
  // "dir.go/file" has no language.
  for (const auto& c : cases) EXPECT_EQ(detail::MarkdownFenceLang(c.path), c.lang) << c.path;
  // The same "<" is escaped in running text but kept in the code span and in the fenced block,
  // where a character reference would be shown literally. Escaping resumes after the closing
  // fence.
  EXPECT_EQ(detail::EscapeMarkdownText("a<b & `x<y` c\n```\n<kept>\n```\n<after>"),
            "a&lt;b &amp; `x<y` c\n```\n<kept>\n```\n&lt;after>");

  Session s;
  s.ID = "x";
  s.Messages = {Msg("tool", "has ````` five"), Call("", {{"i", "t", R"({"k":"v"})"}})};
  std::string md = ExportMarkdown(s);
  // Five backticks in the content call for a fence of six, or the content's own run could close
  // the block.
  EXPECT_NE(md.find("``````\nhas ````` five\n``````\n"), std::string::npos) << md;
  EXPECT_NE(md.find("```json\n{\n  \"k\": \"v\"\n}\n```\n"), std::string::npos) << md;
}

// Identifiers and paths sit in code spans; a backtick or a line break inside must not end the
// span (or the line) early.
TEST(Export, CodeSpansHoldAnyIdentifier) {
  struct Case {
    std::string text, span;
  };
  // The delimiter is one backtick longer than the longest run inside: "a``b" gets three. A blank
  // is added at both ends when the text starts or ends with a backtick, or has blanks at both
  // ends, because Markdown strips one blank from each side of such a span. CR LF becomes two
  // blanks, one for each character.
  for (const Case& c : std::vector<Case>{
           {"plain", "`plain`"},
           {"a`b <img src=x onerror=e()>", "``a`b <img src=x onerror=e()>``"},
           {"a``b", "```a``b```"},
           {"`edge`", "`` `edge` ``"},
           {"two\n# lines\r\n<script>x()</script>", "`two # lines  <script>x()</script>`"},
           {" both ", "`  both  `"},
       }) {
    SCOPED_TRACE(c.text);
    Session s;
    s.ID = c.text;
    s.Directory = c.text;
    SubAgentTrace t;
    t.ID = c.text;
    t.Status = "completed";
    ExportBundle b;
    b.Session = s;
    b.SubAgentTraces = {t};
    // The last flag marks the artifact as missing, so its heading can be tested without any file
    // on disk.
    b.Artifacts = {{c.text, "", false, false, true}};
    const std::string md = b.Markdown();
    for (const std::string& line :
         {"- **Session ID**: " + c.span + "\n", "- **Directory**: " + c.span + "\n",
          "### Sub-agent 1: " + c.span + " (completed)\n", "### " + c.span + "\n\n"}) {
      EXPECT_NE(md.find(line), std::string::npos) << line << "\nin\n" << md;
    }
    // If a line break of the identifier survived, "# lines" would start a line of its own and
    // become a heading.
    EXPECT_EQ(md.find("\n# lines"), std::string::npos) << md;
  }
  Session s;
  s.Messages = {Call("", {{"c", "name\n\n[link](javascript:x())", "{}"}})};
  // The tool name sits in a summary line, which is HTML inside the Markdown. Its line breaks must
  // become blanks too, as a blank line would end the HTML block and bring the link to life.
  EXPECT_NE(ExportMarkdown(s).find("<code>name  [link](javascript:x())</code></summary>\n"),
            std::string::npos)
      << ExportMarkdown(s);
}

// A FIFO, a terminal, a device or a folder named in a tool call is not read: the export neither
// waits for a writer nor reads without end.
TEST(Export, ArtifactsAreOnlyRegularFiles) {
  TempState st;
  const std::string dir = st.Root() + "/files";
  ASSERT_TRUE(base::MkdirAll(dir + "/folder"));
  // Opening a FIFO for reading blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(base::WriteFile(dir + "/ok.txt", "fine\n"));
  // Opens a pseudo-terminal whose other end is named in a tool call; with nothing typed, a read
  // from it would wait. O_NOCTTY keeps it from becoming the controlling terminal of the test
  // process. The master stays open until collecting is over, so that the terminal exists all that
  // time.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);

  Session s;
  s.Directory = dir;
  std::vector<provider::ToolCallResult> calls;
  // Relative names are looked up under the session's Directory, while the terminal and /dev/zero
  // are absolute paths.
  for (const std::string& p : {std::string("fifo"), terminal, std::string("/dev/zero"),
                               std::string("folder"), std::string("ok.txt")}) {
    calls.push_back({"c", "write_file", base::Marshal(base::Json{{"path", p}})});
  }
  s.Messages = {Call("", calls)};
  // Collected on a thread of its own, so that a hang fails the test instead of stopping it.
  auto result = std::make_shared<std::promise<std::vector<Artifact>>>();
  auto done = result->get_future();
  // The thread is detached and may outlive the test after a timeout, so it holds its own copy of
  // the session and a share of the promise, and no reference to locals.
  std::thread([result, s] { result->set_value(detail::CollectArtifacts(s, {})); }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "collecting the artifacts hangs";
  auto artifacts = done.get();
  ::close(master);
  ASSERT_EQ(artifacts.size(), 5u);
  // The first four entries follow the order of the calls: FIFO, terminal, device, folder. They are
  // still listed, but as missing and without content.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(artifacts[i].Missing) << artifacts[i].Path;
    EXPECT_TRUE(artifacts[i].Content.empty()) << artifacts[i].Path;
  }
  EXPECT_FALSE(artifacts[4].Missing);
  EXPECT_EQ(artifacts[4].Content, "fine\n");
}

// Walks every element of the parsed page.
void Walk(const GumboNode* n, const std::function<void(const GumboElement&)>& fn) {
  // The node's value is a union, so v.element may be read only for an element; text and comments
  // stop the descent here.
  if (n->type != GUMBO_NODE_ELEMENT) return;
  fn(n->v.element);
  const GumboVector& kids = n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) Walk(static_cast<const GumboNode*>(kids.data[i]), fn);
}

TEST(Export, HostileTextStaysInert) {
  // Holds fences of three and of four backticks, so a block around it needs five. The rest tries
  // to close the exporter's own elements and to open new ones.
  const std::string hostile =
      "```\n</code></pre></details>\n<script>alert(1)</script>\n````\n<details>\n<summary>x</"
      "summary>";
  Session s;
  s.ID = "bad<id>";
  s.Title = "<script>t()</script>";
  s.Messages = {
      Msg("user", "<script>u()</script>\n<details>\n```"),
      Call("```\n<script>a()</script>\n<details open>\n</details>",
           {{"c", "sh<img src=x onerror=e()>", "<script>args()</script>\n```"}}),
      Msg("tool", hostile),
      Msg("system", "<script>s()</script>"),
  };
  SubAgentTrace t;
  t.ID = "t1";
  t.Task = hostile;
  t.Messages = {Msg("tool", hostile), Msg("assistant", "</details>\n<script>z()</script>")};
  ExportBundle b;
  b.Session = s;
  b.SubAgentTraces = {t};
  b.Artifacts = {{"/x/<script>.md", hostile, false, false, false}};

  const std::string html = b.HTML();
  testing::ExpectGolden("export_hostile.html", html);
  testing::ExpectGolden("export_hostile.md", b.Markdown());
  // Gumbo's tree points into the parsed text, so html has to outlive out.
  GumboOutput* out = gumbo_parse(html.c_str());
  int scripts = 0, details = 0, summaries = 0, handlers = 0, pres = 0;
  Walk(out->root, [&](const GumboElement& e) {
    if (e.tag == GUMBO_TAG_SCRIPT) ++scripts;
    if (e.tag == GUMBO_TAG_DETAILS) ++details;
    if (e.tag == GUMBO_TAG_SUMMARY) ++summaries;
    if (e.tag == GUMBO_TAG_PRE) ++pres;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      // Counts event handler attributes, and "open" as well, which only the "<details open>" in
      // the assistant's text would bring in.
      if (std::string_view(a->name).starts_with("on") || std::string_view(a->name) == "open") {
        ++handlers;
      }
    }
  });
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  EXPECT_EQ(scripts, 0) << html;
  EXPECT_EQ(handlers, 0) << html;
  // The exporter's own blocks only: tool call, tool result, task, transcript, trace tool result.
  EXPECT_EQ(details, 5) << html;
  EXPECT_EQ(summaries, 5) << html;
  EXPECT_GE(pres, 5) << html;
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);

  const std::string md = b.Markdown();
  EXPECT_EQ(md.find("<script>u()"), std::string::npos) << md;
  // A user text is quoted with "> ". Only the "<" is replaced there, since ">" cannot open a tag
  // by itself.
  EXPECT_NE(md.find("> &lt;script>u()&lt;/script>"), std::string::npos) << md;
  EXPECT_NE(md.find("`````\n" + hostile + "\n`````\n"), std::string::npos) << md;
  EXPECT_NE(md.find("- **Title**: &lt;script>t()&lt;/script>"), std::string::npos) << md;
  // In the summary line, by contrast, the name goes through full HTML escaping, which replaces ">"
  // too.
  EXPECT_NE(md.find("<summary>Tool Call: <code>sh&lt;img src=x onerror=e()&gt;</code></summary>"),
            std::string::npos);
}

}  // namespace
}  // namespace lumect::session
