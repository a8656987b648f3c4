/*
 * Checks the helpers that turn a tool call and its output into transcript text. Arguments start as
 * JSON and are flattened to key=value text, from which a title, a subject and a language are
 * picked. Results lose their wrapper lines, are sorted into numbered, diff or plain lines, and are
 * then coloured or wrapped. Many checks are tables of independent rows, so a new case is a new
 * row. Expected strings are often exact bytes, escape sequences included, and some tests depend on
 * process state: the colour profile, a scratch directory and HOME.
 */
#include "tui/transcript/toolfmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/utf8.h"
#include "tui/model/model.h"
#include "tui/transcript/test_items.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui {
namespace {

using testitems::itemBuilder;

// The subject is the value of a key chosen per tool, and it runs to the end of the text. That is
// why read_file gives "/a/b.py" when the path comes last but "/a/b.py offset=3" when it comes
// first. An empty value falls through to the next key, as with delegate, and with no known key the
// whole text is the subject. Tools such as think show no subject at all. An unknown tool keeps its
// own name as the title.
TEST(ToolTitleTest, EveryNamedToolAndAnUnknownOne) {
  struct {
    const char* tool;
    const char* args;
    const char* title;
    const char* subject;
  } cases[] = {
      {"glob", "pattern=**/*.go", "Search files", "**/*.go"},
      {"grep", "pattern=TODO path=src", "Search content", "src"},
      {"shell", "command=ls -la", "Bash", "ls -la"},
      {"skill", "name=review", "Load skill", "review"},
      {"skill", "other=1", "Load skill", "other=1"},
      {"think", "thought=hmm", "Thinking", ""},
      {"delegate", "name=scout task=find the bug", "Subagent", "find the bug"},
      {"delegate", "name=scout task=", "Subagent", "scout task="},
      {"task_get", "id=7", "Get task", "7"},
      {"task_list", "x=1", "List tasks", ""},
      {"web_fetch", "url=https://a.example", "Fetch URL", "https://a.example"},
      {"edit_file", "path=/a/b.go", "Update", "/a/b.go"},
      {"read_file", "path=/a/b.py", "Read file", "/a/b.py"},
      {"read_file", "offset=3 path=/a/b.py", "Read file", "/a/b.py"},
      {"read_file", "path=/a/b.py offset=3", "Read file", "/a/b.py offset=3"},
      {"web_search", "query=libvterm", "Web search", "libvterm"},
      {"write_file", "path=x.txt content=hi", "Write file", "x.txt content=hi"},
      {"task_create", "description=write tests", "Create task", "write tests"},
      {"task_update", "id=1 status=done", "Update task", "done"},
      {"task_update", "id=1 description=rename", "Update task", "rename"},
      {"bg_wait_all", "", "Wait all tasks", ""},
      {"memory_read", "filename=notes.md", "Read memory", "notes.md"},
      {"read_session", "id=abc", "Read session", "abc"},
      {"switch_model", "model=gpt", "Switch model", "gpt"},
      {"exit_session", "", "Exit session", ""},
      {"memory_write", "name=prefs", "Save memory", "prefs"},
      {"list_sessions", "", "List sessions", ""},
      {"message_child", "child_id=c1 message=hi", "Message subagent", "c1 message=hi"},
      {"exit_worktree", "", "Exit worktree", ""},
      {"kill_subagent", "child_id=c1", "Kill subagent", "c1"},
      {"enter_worktree", "name=w", "Worktree", ""},
      {"exit_plan_mode", "", "Plan mode OFF", ""},
      {"list_subagents", "", "List subagents", ""},
      {"bg_task_result", "task_id=9", "Background result", "9"},
      {"bg_task_status", "", "Background tasks", ""},
      {"message_parent", "message=done", "Message parent", ""},
      {"enter_plan_mode", "", "Plan mode ON", ""},
      {"exit_explore_mode", "", "Explore mode OFF", ""},
      {"enter_explore_mode", "", "Explore mode ON", ""},
      {"interrupt_subagent", "child_id=c2", "Interrupt subagent", "c2"},
      {"summarize_subagent", "child_id=c3", "Summarize subagent", "c3"},
      {"get_subagent_result", "child_id=c4", "Subagent Report", "c4"},
      {"read_subagent_trace", "child_id=c5", "Read trace", "c5"},
      {"list_subagent_traces", "", "List traces", ""},
      {"my_tool", "x=1", "my_tool", "x=1"},
      {"Shell", "command=ls", "Shell", "ls"},  // names match exactly
  };
  for (const auto& c : cases) {
    const auto [title, subject] = splitToolTitle(c.tool, c.args);
    EXPECT_EQ(title, c.title) << c.tool;
    EXPECT_EQ(subject, c.subject) << c.tool << " " << c.args;
  }
}

// The flat text has no quoting, so a value has no end marker and takes everything after its "=".
TEST(ToolTitleTest, ExtractArgValue) {
  EXPECT_EQ(extractArgValue("path=/a b=1", {"path"}), "/a b=1");
  EXPECT_EQ(extractArgValue("x=1 path=/a", {"path"}), "/a");
  // "xpath=" is not "path=": only the start of the text or a space before the name counts.
  EXPECT_EQ(extractArgValue("xpath=/a", {"path"}), "xpath=/a");
  // Keys are tried in the order of the list, not of the text: "c" is absent, "b" is found and
  // gives "2", and "a" is not reached although it stands first.
  EXPECT_EQ(extractArgValue("a=1 b=2", {"c", "b", "a"}), "2");
  EXPECT_EQ(extractArgValue("", {"a"}), "");
}

// Insertion order matters beyond looks: the path comes first here, so the subject taken from the
// flattened text carries all the other arguments behind it. Sorted keys would put "all" in front
// and change that subject.
TEST(ToolTitleTest, ArgumentTextKeepsTheModelsOrder) {
  base::Json args = base::Json::object();
  args["path"] = "/a/b.py";
  args["offset"] = 3;
  args["all"] = true;
  args["ratio"] = 0.5;
  // Null, lists and objects are written in the style of Go's default formatting: <nil>, [1 x] and
  // map[k:v].
  args["none"] = nullptr;
  args["list"] = base::Json::array({1, "x"});
  args["obj"] = base::Json::object({{"k", "v"}});
  const std::string text = formatToolArgs(args);
  EXPECT_EQ(text, "path=/a/b.py offset=3 all=true ratio=0.5 none=<nil> list=[1 x] obj=map[k:v]");
  EXPECT_EQ(splitToolTitle("read_file", text).second,
            "/a/b.py offset=3 all=true ratio=0.5 "
            "none=<nil> list=[1 x] obj=map[k:v]");
  // An empty object and a null value both give empty text, so callers need no separate check for
  // missing arguments.
  EXPECT_EQ(formatToolArgs(base::Json::object()), "");
  EXPECT_EQ(formatToolArgs(base::Json()), "");
}

// The label holds one argument at most. A path wins over a command and is cut to its last
// component, which is why the shell call below shows "p" and not "ls".
TEST(ToolTitleTest, CompactToolLabel) {
  EXPECT_EQ(compactToolLabel("read_file", {{"path", "/x/y/z.py"}}), "read_file(z.py)");
  EXPECT_EQ(compactToolLabel("shell", {{"command", "ls"}, {"path", "/p"}}), "shell(p)");
  EXPECT_EQ(compactToolLabel("think", {{"thought", "x"}}), "think");
  EXPECT_EQ(compactToolLabel("think", base::Json()), "think");
  // A 70-byte value is cut to 57 bytes plus three dots, 60 in all.
  EXPECT_EQ(compactToolLabel("shell", {{"cmd", std::string(70, 'a')}}),
            "shell(" + std::string(57, 'a') + "...)");
  // The 57-byte cut never splits a character: 'é' is two bytes, so 57 bytes end inside one.
  std::string accents;
  // 35 characters of two bytes make 70 bytes, which is over the limit. The cut then backs up from
  // 57 to 56 bytes, 28 whole characters.
  for (int i = 0; i < 35; ++i) accents += "é";
  const std::string label = compactToolLabel("grep", {{"pattern", accents}});
  EXPECT_TRUE(base::ValidUTF8(label)) << label;
  EXPECT_EQ(label, "grep(" + accents.substr(0, 56) + "...)");
  // Outside text reaches the bottom section inert.
  EXPECT_EQ(compactToolLabel("shell", {{"command", "a\x1b]2;t\x07"}}).find("\x1b]"),
            std::string::npos);
}

// Headings are compared without regard to case, after the "#" marks and a "Step 2:" prefix are
// dropped. Text with no heading words, or with a second line, does not count as redundant.
TEST(ToolTitleTest, RedundantHeadingsAndSkippedThinking) {
  EXPECT_TRUE(isRedundantTaskHeading("## Fix the Bug", "fix the bug"));
  EXPECT_TRUE(isRedundantTaskHeading("# Step 2: fix the bug", "Fix the bug"));
  EXPECT_FALSE(isRedundantTaskHeading("###", "x"));
  EXPECT_FALSE(isRedundantTaskHeading("# a\nb", "b"));
  EXPECT_FALSE(isRedundantTaskHeading("# other", "fix"));

  // A finished thinking item with blank text, then a tool call, then an answer. The first check
  // below is the one that skips; each later check changes a single condition and must turn the
  // result to false.
  std::vector<conversationItem> items{itemBuilder(itemThinking, "  ").done().v,
                                      itemBuilder(itemToolCall).v,
                                      itemBuilder(itemAssistant, "x").v};
  const std::vector<int> order{0, 1, 2};
  EXPECT_TRUE(shouldSkipThinking(0, order, items, items[0]));
  auto running = items[0];
  running.Done = false;
  EXPECT_FALSE(shouldSkipThinking(0, order, items, running));
  auto expanded = items[0];
  expanded.DisplayLevel = 4;
  EXPECT_FALSE(shouldSkipThinking(0, order, items, expanded));
  auto toParent = items[0];
  toParent.ToolName = "message_parent";
  EXPECT_FALSE(shouldSkipThinking(0, order, items, toParent));
  // The order list decides what comes next, not the position in items: leaving out index 1 puts
  // the answer right behind the thinking.
  EXPECT_FALSE(shouldSkipThinking(0, {0, 2}, items, items[0])) << "an answer follows";
  EXPECT_FALSE(shouldSkipThinking(0, {0}, items, items[0])) << "nothing follows";
  // Index 9 lies past the three items, so it has to be rejected before it is used to read one.
  EXPECT_FALSE(shouldSkipThinking(0, {0, 9}, items, items[0])) << "a stale index follows";
}

// The separator after the digits decides the kind. A tab or four spaces mean a plain numbered
// line, " +" and " -" a diff line, and two spaces a context line of a diff. A single space before
// other text is no separator, so "12 x" is rejected.
TEST(ToolResultTest, NumberedLineKinds) {
  struct {
    const char* line;
    bool ok;
    // 0 is a plain numbered line, 1 an added line, 2 a removed line and 3 a context line.
    int kind;
    const char* number;
    const char* code;
  } cases[] = {
      {"12\tfoo", true, 0, "12", "foo"}, {"12 +bar", true, 1, "12", "bar"},
      {"12 -bar", true, 2, "12", "bar"}, {"12  ctx", true, 3, "12", "ctx"},
      {"12    x", true, 0, "12", "x"},   {"12", true, 0, "12", ""},
      {"12\n", true, 0, "12", ""},       {"12a", false, 0, "", ""},
      {"12 x", false, 0, "", ""},        {"x12\tfoo", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto n = splitNumberedLineDiff(c.line);
    EXPECT_EQ(n.ok, c.ok) << c.line;
    // The other fields of a rejected line are not checked, so callers should look at ok first.
    if (!c.ok) continue;
    EXPECT_EQ(n.kind, c.kind) << c.line;
    EXPECT_EQ(n.number, c.number) << c.line;
    EXPECT_EQ(n.code, c.code) << c.line;
    // The variant without diff kinds has to agree on where the code starts.
    EXPECT_EQ(splitNumberedLine(c.line).code, c.code);
  }
}

// An error counts when it opens a line, after any indent and in either case. A numbered line such
// as "12\tError: x" is file content that happens to mention an error, so it does not count. For
// exit codes 0 alone means success, and "Exit code: 10" shows that the digits are not judged by
// the last one.
TEST(ToolResultTest, ErrorsMetadataAndLeadingEscapes) {
  struct {
    const char* text;
    bool err;
  } errors[] = {
      {"Exit code: 0", false},     {"Exit code: 1", true},      {"Exit code: 10", true},
      {"12\tError: x", false},     {"ok\n  Error: boom", true}, {"error: lowercase", true},
      {"an Error: inside", false}, {"Process exited", false},   {"", false},
  };
  for (const auto& c : errors) EXPECT_EQ(detectToolError(c.text), c.err) << c.text;

  // With fences present the body runs from the first fence to the last, so a fence in between
  // survives as content.
  EXPECT_EQ(stripToolMetadata("head\n```\na\n```\nb\n```\ntail"), "a\n```\nb");
  EXPECT_EQ(stripToolMetadata("Shell ls\nstatus: ok\n\nfile.txt"), "file.txt");
  // The heading line goes but the indent of the diff lines stays.
  EXPECT_EQ(stripToolMetadata("Updated(x.go)\n  1 +a\n  2 -b"), "  1 +a\n  2 -b");
  EXPECT_EQ(stripToolMetadata("Command exited with code 2\noutput:\nboom\n"), "boom\n");
  EXPECT_EQ(stripToolMetadata("(no output)"), "(no output)") << "all metadata: unchanged";
  EXPECT_EQ(stripToolMetadata("```\n```\nx"), "```\n```\nx") << "an empty fence is no body";

  // Blanks and colour sequences are dropped in any mixture up to the first visible character; the
  // reset after the text is left alone.
  EXPECT_EQ(stripLeadingAnsiWhitespace(" \t\n\x1b[0m\x1b[38;5;1m  text \x1b[0m"), "text \x1b[0m");
  // A link sequence is not a colour sequence. It stops the stripping, so the link keeps its
  // opening half.
  EXPECT_EQ(stripLeadingAnsiWhitespace("\x1b]8;;x\x07 y"), "\x1b]8;;x\x07 y");
  EXPECT_EQ(stripLeadingAnsiWhitespace("\x1b(Bz"), "(Bz");
  // A lone escape character or an unfinished sequence at the end is consumed whole, without
  // reading past the text.
  EXPECT_EQ(stripLeadingAnsiWhitespace("  \x1b"), "");
  EXPECT_EQ(stripLeadingAnsiWhitespace("\x1b[1"), "");
}

// Holds a fresh model for each test and selects true colour first, because the expected strings
// spell out 24-bit colour codes that a smaller profile would not produce.
class OutputLineTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::SetColorProfile(ui::ColorProfile::TrueColor); }
  model m;
};

// The band follows the width passed in, 20, and not the model's width of 40. Both settings of the
// Dark flag are run, as each has its own foreground and background pair for added and removed
// lines.
TEST_F(OutputLineTest, DiffLineFormats) {
  m.width = 40;
  for (bool dark : {true, false}) {
    m.theme.Dark = dark;
    const std::string fgAdd = dark ? "38;2;80;180;80" : "38;2;40;140;40";
    const std::string bgAdd = dark ? "48;2;20;60;20" : "48;2;200;245;200";
    const std::string fgDel = dark ? "38;2;180;80;80" : "38;2;140;40;40";
    const std::string bgDel = dark ? "48;2;60;20;20" : "48;2;245;200;200";
    // The band runs to the width: number, " + ", code and padding.
    std::string add = renderDiffLine(m, 1, "7", "x = 1", "go", "38;5;245", 20);
    EXPECT_TRUE(add.starts_with("\x1b[" + fgAdd + ";" + bgAdd + "m 7 +\x1b[0m")) << add;
    EXPECT_TRUE(
        add.ends_with("\x1b[" + bgAdd + "m" + std::string(20 - (1 + 5 + 3), ' ') + "\x1b[0m"))
        << add;
    // " 7 +" takes 4 cells and "x = 1" takes 5, which leaves 11 blanks to reach 20.
    EXPECT_EQ(ui::Strip(add), " 7 +x = 1" + std::string(11, ' '));
    // 30 cells of code are wider than the 20 allowed, so the padding must stop at zero instead of
    // going negative.
    std::string del = renderDiffLine(m, 2, "7", std::string(30, 'y'), "go", "38;5;245", 20);
    EXPECT_TRUE(del.starts_with("\x1b[" + fgDel + ";" + bgDel + "m 7 -\x1b[0m")) << del;
    EXPECT_TRUE(del.ends_with("\x1b[" + bgDel + "m\x1b[0m")) << "no negative padding";
    // A context line colours the two blanks after the number along with it, while a plain numbered
    // line resets the colour right after the number. The difference cannot be seen in stripped
    // text, hence the comparison of raw bytes.
    EXPECT_TRUE(renderDiffLine(m, 3, "7", "c", "go", "38;5;245", 20)
                    .starts_with(" \x1b[38;5;245m7  \x1b[0m"));
    EXPECT_TRUE(renderDiffLine(m, 0, "7", "c", "go", "38;5;248", 20)
                    .starts_with(" \x1b[38;5;248m7\x1b[0m  "));
  }
}

// The error flag picks the error style, numbered text gets a coloured number, and other text falls
// back to the plain result style.
TEST_F(OutputLineTest, LinesByKind) {
  m.width = 80;
  m.theme = theme::DarkTheme(theme::BuiltinPalette());
  // Numbered lines get the number colour and, aligned, a right-aligned number.
  const std::string aligned = renderToolOutputLineAligned(m, "7\tx", "read_file", "go", false, 3);
  EXPECT_TRUE(aligned.starts_with(" \x1b[38;5;245m  7\x1b[0m  ")) << aligned;
  EXPECT_EQ(ui::Strip(renderToolOutputLine(m, "7\tx", "read_file", "go", false)), " 7  x");
  EXPECT_EQ(renderToolOutputLine(m, "boom", "shell", "", true),
            m.theme.ToolErrorOutput.Render("boom"));
  EXPECT_EQ(renderToolOutputLine(m, "plain", "grep", "", false),
            m.theme.ToolResult.Render("plain"));
  EXPECT_EQ(renderToolOutputLineContinuation(m, "plain", "grep", "", false),
            renderToolOutputLine(m, "plain", "grep", "", false));
  // Control sequences from the output are shown, never sent.
  for (const char* line : {"\x1b]52;c;aGk=\x07", "a\x1b[2Jb", "\x1b]2;t\x07"}) {
    // Both tools are tried because shell output and search output need not take the same path
    // through the renderer.
    for (const char* tool : {"shell", "grep"}) {
      const std::string out = renderToolOutputLine(m, line, tool, "bash", false);
      EXPECT_EQ(out.find("\x1b]"), std::string::npos) << out;
      EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << out;
      EXPECT_EQ(out.find('\a'), std::string::npos) << out;
    }
  }
}

// File names inside the arguments decide the language, and bash is the fallback. A dot in a
// directory name does not count, so /home/u/.config/app.toml is toml while ~/.config alone stays
// bash. Quotes around a name are ignored, and the command with both run.py and a.json resolves to
// python.
TEST(ToolResultTest, LanguageOfTheNamedFile) {
  struct {
    const char* args;
    const char* lang;
  } cases[] = {
      {"path=x.json", "json"},
      {"path=/src/main.c", "c"},
      {"path=/src/main.cpp offset=3", "cpp"},
      {"path=/home/u/.config/app.toml", "toml"},
      {"command=ls ~/.config", "bash"},
      {"path=/a/index.html", "html"},
      {"path=/a/lib.h", "c"},
      {"command=cat 'util.py'", "python"},
      {"command=go test ./... && cat go.mod", "gomod"},
      {"path=/a/README", "bash"},
      {"path=/a/app.KT", "bash"},
      {"command=python3 run.py --out=a.json", "python"},
      {"", "bash"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectLangFromArgs(c.args), c.lang) << c.args;
}

TEST(ToolResultTest, WrapPlainLine) {
  EXPECT_EQ(wrapPlainLine("abcdef", 4), (std::vector<std::string>{"abcd", "ef"}));
  // A width of zero means no wrapping, not an endless split into empty pieces.
  EXPECT_EQ(wrapPlainLine("abc", 0), (std::vector<std::string>{"abc"}));
  // An empty line still gives one piece, so it keeps its row on the screen.
  EXPECT_EQ(wrapPlainLine("", 4), (std::vector<std::string>{""}));
  // Wide characters never cross a piece's edge; one wider than the width stands alone.
  EXPECT_EQ(wrapPlainLine("a日本", 4), (std::vector<std::string>{"a日", "本"}));
  EXPECT_EQ(wrapPlainLine("日本", 1), (std::vector<std::string>{"日", "本"}));
  // Grapheme clusters are the unit: a heart with its presentation selector and a joined emoji
  // are two cells each and never split.
  const std::string heart = "\u2764\uFE0F", family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // Three hearts take 6 cells; at a width of 4 two fit and the third moves on.
  EXPECT_EQ(wrapPlainLine(heart + heart + heart, 4),
            (std::vector<std::string>{heart + heart, heart}));
  EXPECT_EQ(wrapPlainLine("a" + family + family, 3),
            (std::vector<std::string>{"a" + family, family}));
  // Colour sequences take no room and stay whole.
  EXPECT_EQ(wrapPlainLine("\x1b[31mabcd\x1b[0m", 2),
            (std::vector<std::string>{"\x1b[31mab", "cd\x1b[0m"}));
}

// A slash makes a word a path, and so does a dot with text on both sides. That leaves out
// ".bashrc" and the end of a sentence such as "a.".
TEST(WordsTest, PathsAndLinks) {
  struct {
    const char* word;
    bool path;
  } paths[] = {{"/etc", true},     {"~/x", true}, {"./a", true}, {"a/b", true}, {"main.go", true},
               {".bashrc", false}, {"a.", false}, {"ab", false}, {"x.y", true}, {"word", false}};
  for (const auto& c : paths) EXPECT_EQ(looksLikePath(c.word), c.path) << c.word;

  // The process id in the name keeps test runs at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("toolfmt_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // checks below look for it.
  std::ofstream(dir / "notes.txt") << "x";
  model m;
  m.workingDir = dir.string();
  const ui::Style style;
  EXPECT_EQ(renderWordAsLink(m, "notes.txt", style),
            "\x1b]8;;file://" + (dir / "notes.txt").string() + "\x07notes.txt\x1b]8;;\x07");
  // A name that looks like a path becomes a link when the file exists under workingDir; otherwise
  // it stays as plain text.
  EXPECT_EQ(renderWordAsLink(m, "missing.txt", style), "missing.txt");
  EXPECT_EQ(renderWordAsLink(m, "https://a.example/x", style),
            "\x1b]8;;https://a.example/x\x07" +
                ui::Style().Foreground("69").Render("https://a.example/x") + "\x1b]8;;\x07");
  // A control character in an address can neither end the link early nor reach the terminal.
  const std::string evil = renderWordAsLink(m, "https://a.example/\x07\x1b]2;t\x07", style);
  EXPECT_EQ(evil.find("\x1b]2;"), std::string::npos) << evil;
  // Each run of blanks or tabs between words becomes one space, and blanks at either end are
  // dropped.
  EXPECT_EQ(renderWordsWithLinks(m, "  see   notes.txt\tnow ", style),
            "see \x1b]8;;file://" + (dir / "notes.txt").string() + "\x07notes.txt\x1b]8;;\x07 now");
  // Removal comes last, since the link checks above need the file to exist.
  std::filesystem::remove_all(dir);
}

// The first component is kept and as many components from the end as fit. The full path is 23
// cells; a limit of 20 allows "abc/…/ghi/jkl/mno" with 17, and 16 allows 13. A path of two parts
// has no middle to drop and comes back unchanged, even when it is too long.
TEST(WordsTest, ShortenedPaths) {
  const std::string path = "abc/defghij/ghi/jkl/mno";
  EXPECT_EQ(collapsePath(path, 30), path);
  EXPECT_EQ(collapsePath(path, 20), "abc/…/ghi/jkl/mno");
  EXPECT_EQ(collapsePath(path, 16), "abc/…/jkl/mno");
  EXPECT_EQ(collapsePath(path, 10), "abc/…/mno");
  EXPECT_EQ(collapsePath("abcdefghijkl/mnopq", 5), "abcdefghijkl/mnopq");

  // 4 cells, the ellipsis and 5 cells make exactly 10.
  EXPECT_EQ(truncateMiddle("abcdefghijklmnopqrst", 10), "abcd…pqrst");
  // A limit this small leaves the text whole, so the result can be wider than asked for.
  EXPECT_EQ(truncateMiddle("abcdefghijklmnopqrst", 4), "abcdefghijklmnopqrst");
  EXPECT_EQ(truncateMiddle("short", 10), "short");
  EXPECT_EQ(ui::Width(truncateMiddle("日本語のテキストです", 9)), 9);
  {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // Each family emoji is several code points but two cells. Two at each end take 8 of the 9
    // cells and the ellipsis takes the last, so a cut by code points would fail here.
    const std::string cut = truncateMiddle(family + family + "middle part" + family + family, 9);
    EXPECT_LE(ui::Width(cut), 9) << cut;
    EXPECT_TRUE(cut.starts_with(family + family)) << cut;
    EXPECT_TRUE(cut.ends_with(family + family)) << cut;
  }

  const char* home = std::getenv("HOME");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = home ? home : "";
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(shortenHome("/home/tester/src"), "~/src");
  EXPECT_EQ(shortenHome("/srv/x"), "/srv/x");
  if (home) setenv("HOME", saved.c_str(), 1);
}

TEST(NumbersTest, Formats) {
  using namespace std::chrono;
  // The check for less than a second comes before rounding, otherwise 999 ms would show as "1s".
  EXPECT_EQ(formatDuration(milliseconds(999)), "<1s");
  // Rounding to whole seconds comes before the split into minutes: 59.5 s becomes 60 s, then "1m
  // 0s" and not "60s".
  EXPECT_EQ(formatDuration(milliseconds(59500)), "1m 0s");
  EXPECT_EQ(formatDuration(milliseconds(1499)), "1s");
  // Minutes are not carried over into hours.
  EXPECT_EQ(formatDuration(minutes(75)), "75m 0s");
  EXPECT_EQ(formatDuration(seconds(-5)), "<1s");

  // The argument is a length in characters, counted as four to a token: 3 gives 0, 400 gives 100
  // and 6000 gives 1500, shown as 1.5k.
  EXPECT_EQ(formatTokens(3), "0 tokens");
  EXPECT_EQ(formatTokens(400), "100 tokens");
  EXPECT_EQ(formatTokens(6000), "1.5k tokens");

  EXPECT_EQ(formatTokenCount(999), "999");
  EXPECT_EQ(formatTokenCount(1500), "1.5k");
  EXPECT_EQ(formatTokenCount(15000), "15k");
  EXPECT_EQ(formatTokenCount(2500000), "2.5m");

  // The share is the first number over the sum of both, 30 of 100. A sum of zero gives no suffix,
  // which also avoids dividing by zero.
  EXPECT_EQ(formatCacheSuffix(30, 70), " (30% cached)");
  EXPECT_EQ(formatCacheSuffix(0, 0), "");
  // The sum is 8 billion; in 32 bits it would wrap to about 3.7 billion and the share would exceed
  // 100%.
  EXPECT_EQ(formatCacheSuffix(4000000000u, 4000000000u), " (50% cached)") << "no 32-bit wrap";

  // An amount that would round to $0.00 is left out.
  EXPECT_EQ(costSuffix(0.004), "");
  EXPECT_EQ(costSuffix(0.005), " · $0.01");
  EXPECT_EQ(costSuffix(1.234), " · $1.23");

  EXPECT_EQ(nestedMdWidth(80, 0), 80);
  // Two levels of nesting take 12 cells off the width. In the next case the indent would use up
  // more than all of the 12 cells, so the floor of 10 applies.
  EXPECT_EQ(nestedMdWidth(80, 2), 68);
  EXPECT_EQ(nestedMdWidth(12, 3), 10);
}

}  // namespace
}  // namespace lumect::tui
