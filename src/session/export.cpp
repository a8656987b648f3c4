/*
 * Turns a session, its sub-agent transcripts and the files its tools wrote into Markdown, JSON or
 * HTML. Markdown and HTML share one rendering pass that fills a list of lines, each held twice:
 * escaped for Markdown and unescaped for the line-based HTML converter. Pieces must be added in
 * reading order, because the first one on a line decides whether its details markup may pass into
 * the page. When a full bundle is built, the traces are loaded before the files are collected,
 * since their tool calls name files too.
 */
#include "session/export.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/path.h"

namespace lumect::session {

namespace {

// One line of the export. src is the line as the HTML converter reads it; md is what the Markdown
// export writes (message texts escaped). trusted marks lines that began with the exporter's own
// text: only those may pass through as details and summary markup.
struct Line {
  std::string md;
  std::string src;
  bool trusted = false;
};

// Builds the document by appending: a piece without a line feed extends the last line, and a line
// feed starts a new one. Text("a & b") stores "a &amp; b" for Markdown and "a & b" for the
// converter, which does its own escaping.
class Doc {
 public:
  // Exporter text.
  void Own(std::string_view text) { Add(text, text, true); }
  // Conversation text: escaped in the Markdown.
  void Text(std::string_view text) { Add(detail::EscapeMarkdownText(text), text, false); }
  // Conversation text that is kept as it is (inside a fence or a code span).
  void Raw(std::string_view text) { Add(text, text, false); }

  // An identifier or a path as a code span that nothing inside can end early: the fence is one
  // backtick longer than any run inside, content that starts or ends with a backtick (or with a
  // blank at both ends, which readers strip) is padded with a blank, and line breaks become
  // blanks, as readers show them inside a span anyway.
  void Span(std::string_view text) {
    std::string content = detail::OneLine(text);
    // For a``b the longest run is 2, so the fence has three backticks. For `x` it has two, and the
    // blanks added below keep the fence from merging with the content.
    std::string fence(detail::LongestBacktickRun(content) + 1, '`');
    bool pad = !content.empty() && (content.front() == '`' || content.back() == '`' ||
                                    (content.front() == ' ' && content.back() == ' ' &&
                                     content.find_first_not_of(' ') != std::string::npos));
    Own(fence);
    if (pad) Own(" ");
    Raw(content);
    if (pad) Own(" ");
    Own(fence);
  }

  void Fenced(std::string_view text, std::string_view lang) {
    // Three backticks are the least that open a block; content with a run of three gets a fence of
    // four.
    std::string fence(std::max<size_t>(3, detail::LongestBacktickRun(text) + 1), '`');
    Own(fence);
    Own(lang);
    Own("\n");
    Raw(text);
    // The closing fence must start a line of its own. Text that already ends in a line feed gets
    // no second one, so no blank line is added to the block.
    if (text.empty() || text.back() != '\n') Own("\n");
    Own(fence);
    Own("\n\n");
  }

  std::string Markdown() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines_[i].md;
    }
    return out;
  }
  const std::vector<Line>& Lines() const { return lines_; }

 private:
  // md and src hold the same line feeds.
  void Add(std::string_view md, std::string_view src, bool trusted) {
    if (lines_.empty()) lines_.push_back({});
    for (;;) {
      size_t a = md.find('\n');
      size_t b = src.find('\n');
      Line& cur = lines_.back();
      // The first non-empty piece settles the flag and later ones leave it alone: after Own("> ")
      // a Text call keeps the line trusted. An empty piece without a line feed decides nothing.
      if (cur.md.empty() && cur.src.empty() && !md.substr(0, a).empty()) cur.trusted = trusted;
      if (cur.md.empty() && cur.src.empty() && a == 0) cur.trusted = trusted;
      cur.md += md.substr(0, a);
      cur.src += src.substr(0, b);
      // Escaping adds no line feeds and removes none, so both texts run out together. A piece that
      // ends in a line feed leaves a new empty line for the next piece to fill.
      if (a == std::string_view::npos || b == std::string_view::npos) return;
      md.remove_prefix(a + 1);
      src.remove_prefix(b + 1);
      // Growing the vector may move its lines, so cur must not be used after this; the next pass
      // takes it anew.
      lines_.push_back({});
    }
  }
  std::vector<Line> lines_{Line{}};
};

std::string DisplayTime(const base::Time& t) {
  std::string s = base::FormatRFC3339(t);  // 2026-12-15T10:00:00+01:00, in the stored zone
  // The first 19 characters reach to the seconds, so this drops the zone. Index 10 is the T
  // between date and time.
  s.resize(19);
  s[10] = ' ';
  return s;
}

// Text parts win over Content. Empty and non-text parts are skipped, so a message whose parts hold
// nothing but images falls back to Content, while "a" and "b" give "a\nb".
std::string MessageText(const provider::Message& m) {
  if (m.Parts) {
    std::string joined;
    bool any = false;
    for (const auto& p : *m.Parts) {
      if (p.Type != provider::kPartText || p.Text.empty()) continue;
      if (any) joined += '\n';
      joined += p.Text;
      any = true;
    }
    if (any) return joined;
  }
  return m.Content;
}

size_t LeadingBackticks(std::string_view line);

// The fence a text leaves open, read as the HTML converter reads it; 0 when none.
size_t OpenFence(std::string_view text) {
  size_t fence = 0;
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    size_t ticks = LeadingBackticks(line);
    if (fence == 0 && ticks >= 3) {
      // The length is kept because closing needs a line of exactly that many backticks: after
      // three, a line of four leaves the block open and 3 is returned.
      fence = ticks;
    } else if (fence > 0 && ticks == fence && line.size() == fence) {
      fence = 0;
    }
    if (nl == std::string_view::npos) return fence;
    text.remove_prefix(nl + 1);
  }
}

void RenderToolCall(Doc& d, const provider::ToolCallResult& call) {
  // The converter copies this summary line unchanged, so the name must be escaped and brought onto
  // one line here.
  d.Own("<details>\n<summary>Tool Call: <code>" + detail::HTMLEscape(detail::OneLine(call.Name)) +
        "</code></summary>\n\n");
  std::string args = call.Args;
  // Arguments that do not parse as JSON are shown as they came.
  if (auto parsed = base::Parse(call.Args)) args = base::MarshalIndent(*parsed);
  d.Fenced(args, "json");
  d.Own("</details>\n\n");
}

// The mark h sets the heading depth: two signs for the session's own messages, four inside a
// sub-agent section, whose title has three. A message with some other role than the four below
// adds nothing.
void RenderMessage(Doc& d, std::string_view h, const provider::Message& m) {
  const std::string t = MessageText(m);
  if (m.Role == provider::kRoleUser) {
    d.Own(std::string(h) + " User\n\n");
    if (!t.empty()) {
      std::string_view rest = t;
      for (;;) {
        size_t nl = rest.find('\n');
        // The mark is repeated for blank lines too, so a message with several paragraphs stays one
        // quote.
        d.Own("> ");
        d.Text(rest.substr(0, nl));
        d.Own("\n");
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      d.Own("\n");
    }
  } else if (m.Role == provider::kRoleAssistant) {
    d.Own(std::string(h) + " Assistant\n\n");
    if (!t.empty()) {
      // The text starts its lines itself, so they are untrusted and a details tag in an answer
      // appears as text in the HTML page.
      d.Text(t);
      // An answer that leaves a code block open would swallow the rest of the export.
      if (size_t open = OpenFence(t); open > 0) d.Own("\n" + std::string(open, '`'));
      d.Own("\n\n");
    }
    if (m.ToolCalls) {
      for (const auto& c : *m.ToolCalls) RenderToolCall(d, c);
    }
  } else if (m.Role == provider::kRoleSystem) {
    d.Own(std::string(h) + " System\n\n");
    if (!t.empty()) {
      std::string_view rest = t;
      d.Own("*");
      for (;;) {
        size_t nl = rest.find('\n');
        d.Text(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        // Emphasis is closed and opened again around a line break, so "a\nb" becomes "*a*" and
        // "*b*" on two lines.
        d.Own("*\n*");
        rest.remove_prefix(nl + 1);
      }
      d.Own("*\n\n");
    }
  } else if (m.Role == provider::kRoleTool) {
    if (!t.empty()) {
      d.Own("<details>\n<summary>Tool Result</summary>\n\n");
      // A result may hold fence lines of its own: the fence is longer than any run inside.
      d.Fenced(t, "");
      d.Own("</details>\n\n");
    }
  }
}

void RenderSubAgents(Doc& d, const std::vector<SubAgentTrace>& traces) {
  d.Own("---\n\n## Sub-agent Traces\n\n");
  d.Own("Full transcripts of the sub-agents spawned during this session.\n\n");
  int n = 0;
  for (const auto& tr : traces) {
    d.Own(fmt::format("### Sub-agent {}: ", ++n));
    d.Span(tr.ID);
    d.Own(" (");
    d.Text(tr.Status);
    d.Own(")\n\n");
    d.Own("- **Started**: " + DisplayTime(tr.StartedAt) + "\n");
    // A zero time means no completion was recorded, and the entry is left out.
    if (!tr.CompletedAt.IsZero()) d.Own("- **Completed**: " + DisplayTime(tr.CompletedAt) + "\n");
    d.Own(fmt::format("- **Tool calls**: {}\n\n", tr.ToolCount));
    d.Own("<details>\n<summary>Task</summary>\n\n");
    d.Fenced(tr.Task, "");
    d.Own("</details>\n\n");
    d.Own(fmt::format("<details>\n<summary>Transcript ({} messages)</summary>\n\n",
                      tr.Messages.size()));
    // Tool calls in a transcript write details blocks of their own, so these blocks can nest.
    for (const auto& m : tr.Messages) RenderMessage(d, "####", m);
    d.Own("</details>\n\n");
  }
}

void RenderArtifacts(Doc& d, const std::vector<Artifact>& artifacts) {
  d.Own("---\n\n## Artifacts\n\n");
  d.Own("Files created or edited during this session, with their contents as of export time.\n\n");
  for (const auto& a : artifacts) {
    d.Own("### ");
    d.Span(a.Path);
    d.Own("\n\n");
    // Missing and binary files carry no content, so they get a note in place of a code block.
    if (a.Missing) {
      d.Own("*File no longer exists (deleted or moved after the session).*\n\n");
    } else if (a.Binary) {
      d.Own("*Binary file \u2014 content not embedded.*\n\n");
    } else {
      if (a.Truncated)
        d.Own(fmt::format("*Truncated to the first {} bytes.*\n\n", kArtifactMaxBytes));
      d.Fenced(a.Content, detail::MarkdownFenceLang(a.Path));
    }
  }
}

Doc RenderBundle(const ExportBundle& b) {
  Doc d;
  const Session& s = b.Session;
  d.Own("# Session Export\n\n");
  d.Own("- **Session ID**: ");
  d.Span(s.ID);
  d.Own("\n- **Created**: " + DisplayTime(s.CreatedAt) + "\n");
  d.Own("- **Updated**: " + DisplayTime(s.UpdatedAt) + "\n");
  d.Own("- **Provider**: ");
  d.Text(s.Provider);
  d.Own("\n- **Model**: ");
  d.Text(s.Model);
  d.Own("\n- **Directory**: ");
  d.Span(s.Directory);
  d.Own("\n");
  if (!s.Title.empty()) {
    d.Own("- **Title**: ");
    d.Text(s.Title);
    d.Own("\n");
  }
  if (s.ArchivedAt) d.Own("- **Archived**: " + DisplayTime(*s.ArchivedAt) + "\n");
  if (!s.Summary.empty()) {
    d.Own("- **Summary**: ");
    d.Text(s.Summary);
    d.Own("\n");
  }
  d.Own("\n---\n\n");
  for (const auto& m : s.Messages) RenderMessage(d, "##", m);
  // Empty lists drop the whole section with its heading, so an export made from the session alone
  // ends after its messages.
  if (!b.SubAgentTraces.empty()) RenderSubAgents(d, b.SubAgentTraces);
  if (!b.Artifacts.empty()) RenderArtifacts(d, b.Artifacts);
  return d;
}

// ---- HTML ----

bool StartsWith(std::string_view s, std::string_view p) {
  // The cut stops at the end of s, so a line shorter than the prefix compares unequal.
  return s.substr(0, p.size()) == p;
}

// Pairs marks from left to right and leaves one without a partner as it stands: "**a** b **c"
// makes a bold and keeps the last mark. The loop ends because a pass removes two marks and the
// tags put in contain none.
std::string ReplacePairs(std::string s, std::string_view mark, std::string_view open,
                         std::string_view close) {
  for (;;) {
    size_t a = s.find(mark);
    if (a == std::string::npos) return s;
    size_t b = s.find(mark, a + mark.size());
    if (b == std::string::npos) return s;
    std::string inner = s.substr(a + mark.size(), b - a - mark.size());
    s = s.substr(0, a) + std::string(open) + inner + std::string(close) + s.substr(b + mark.size());
  }
}

std::string InlineMarkdown(std::string_view line) {
  // Escaping comes first; done later, it would also escape the tags added below.
  std::string s = detail::HTMLEscape(line);
  s = ReplacePairs(std::move(s), "**", "<strong>", "</strong>");
  return ReplacePairs(std::move(s), "`", "<code>", "</code>");
}

size_t LeadingBackticks(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '`') ++n;
  return n;
}

// Works in one pass, with the open block remembered between lines. The order of the tests matters:
// an open code block is handled first, so that headings, rules or tags inside it come out as text.
// Markup that needs the trusted flag is tried next, and what matches no test becomes paragraph
// text.
std::string MarkdownToHTML(const std::vector<Line>& lines) {
  std::string out;
  size_t fence = 0;  // length of the open code block's fence; 0 outside
  bool inQuote = false, inList = false, inDetails = false;
  std::vector<std::string> para;
  auto flush = [&] {
    if (para.empty()) return;
    out += "<p>";
    for (size_t i = 0; i < para.size(); ++i) {
      if (i > 0) out += '\n';
      out += para[i];
    }
    out += "</p>\n";
    para.clear();
  };
  auto closeBlocks = [&] {
    // The paragraph is written first, ahead of the closing tags.
    flush();
    if (inQuote) out += "</blockquote>\n";
    if (inList) out += "</ul>\n";
    inQuote = inList = false;
  };
  for (const auto& l : lines) {
    const std::string& line = l.src;
    size_t ticks = LeadingBackticks(line);
    if (fence > 0) {
      // Only the fence that opened the block closes it.
      if (ticks == fence && line.size() == fence) {
        out += "</code></pre>\n";
        fence = 0;
      } else {
        // In a block opened with four backticks, a line of three lands here and is shown as
        // content.
        out += detail::HTMLEscape(line);
        out += '\n';
      }
      continue;
    }
    if (ticks >= 3) {
      closeBlocks();
      std::string_view lang = std::string_view(line).substr(ticks);
      if (lang.empty()) {
        out += "<pre><code>";
      } else {
        // The language is whatever follows the backticks and goes into an attribute value, so it
        // is escaped.
        out += "<pre><code class=\"language-" + detail::HTMLEscape(lang) + "\">";
      }
      fence = ticks;
      continue;
    }
    if (l.trusted && StartsWith(line, "<details")) {
      closeBlocks();
      out += line + "\n";
      // This is a flag, not a depth: an inner closing tag clears it while the outer block is still
      // open. That is enough because the exporter writes a summary line straight after an opening
      // tag, which sets the flag again.
      inDetails = true;
      continue;
    }
    if (l.trusted && StartsWith(line, "</details>")) {
      // No blocks need closing here: the exporter puts a blank line before this tag, and that has
      // already ended a paragraph, list or quote.
      out += line + "\n";
      inDetails = false;
      continue;
    }
    if (l.trusted && inDetails &&
        (StartsWith(line, "<summary>") || StartsWith(line, "</summary>"))) {
      out += line + "\n";
      continue;
    }
    if (line == "---") {
      closeBlocks();
      out += "<hr>\n";
      continue;
    }
    bool heading = false;
    for (int level = 1; level <= 4; ++level) {
      std::string marker(static_cast<size_t>(level), '#');
      // The blank after the signs keeps the levels apart: "## x" does not match level 1. Five
      // signs match no level and become paragraph text.
      marker += ' ';
      if (StartsWith(line, marker)) {
        closeBlocks();
        out += fmt::format("<h{0}>{1}</h{0}>\n", level, InlineMarkdown(line.substr(marker.size())));
        heading = true;
        break;
      }
    }
    if (heading) continue;
    if (StartsWith(line, "> ")) {
      flush();
      if (inList) out += "</ul>\n";
      inList = false;
      // Quoted lines that follow one another share one blockquote.
      if (!inQuote) out += "<blockquote>\n";
      out += InlineMarkdown(line.substr(2)) + "<br>\n";
      inQuote = true;
      continue;
    }
    if (inQuote) {
      if (line == ">") {
        out += "<br>\n";
        continue;
      }
      // There is no continue here: the line that ends the quote still has to be handled below as a
      // list item or as text.
      out += "</blockquote>\n";
      inQuote = false;
    }
    if (StartsWith(line, "- ")) {
      flush();
      if (!inList) out += "<ul>\n";
      out += "<li>" + InlineMarkdown(line.substr(2)) + "</li>\n";
      inList = true;
      inQuote = false;
      continue;
    }
    if (inList) out += "</ul>\n";
    if (line.find_first_not_of(" \t\n\r\v\f") != std::string::npos) {
      // Held back so that the text lines after it join the same paragraph; a blank line or a new
      // block writes it out.
      para.push_back(InlineMarkdown(line));
    } else {
      flush();
    }
    inQuote = inList = false;
  }
  // Text that ends without a blank line is still waiting here.
  flush();
  if (inQuote) out += "</blockquote>\n";
  if (inList) out += "</ul>\n";
  return out;
}

// Placed in the page itself, so its styling needs no second file. The last block changes the
// colours for readers whose system asks for a dark scheme.
constexpr std::string_view kStyle = R"(body {
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
  max-width: 800px;
  margin: 0 auto;
  padding: 2rem;
  line-height: 1.6;
  color: #1a1a1a;
  background: #fafafa;
}
h1 { border-bottom: 2px solid #333; padding-bottom: 0.5rem; }
h2 { margin-top: 2rem; color: #444; }
blockquote { border-left: 4px solid #4a90d9; background: #eef5fc; margin: 0.5rem 0; padding: 0.5rem 1rem; }
pre { background: #1e1e1e; color: #d4d4d4; padding: 1rem; border-radius: 6px; overflow-x: auto; font-size: 0.9rem; }
code { background: #e8e8e8; padding: 0.1rem 0.3rem; border-radius: 3px; font-size: 0.9em; }
pre code { background: none; padding: 0; }
details { background: #f0f0f0; margin: 0.5rem 0; padding: 0.5rem 1rem; border-radius: 4px; }
summary { cursor: pointer; font-weight: 600; }
hr { border: none; border-top: 1px solid #ddd; margin: 1.5rem 0; }
ul { padding-left: 1.5rem; }
@media (prefers-color-scheme: dark) {
  body { background: #1a1b26; color: #c0caf5; }
  h1 { border-bottom-color: #565f89; }
  h2 { color: #a9b1d6; }
  blockquote { background: #1f2335; border-left-color: #3d59a1; }
  code { background: #292e42; }
  details { background: #24283b; }
  hr { border-top-color: #3b4261; }
})";

std::string WrapHTML(const Session& s, const std::vector<Line>& lines) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  out += "<title>Session " + detail::HTMLEscape(s.ID) + "</title>\n";
  out += "<style>\n";
  out += kStyle;
  out += "\n</style>\n</head>\n<body>\n";
  out += MarkdownToHTML(lines);
  out += "\n</body>\n</html>\n";
  return out;
}

// Only a regular file is read: a FIFO without a writer would block the export for ever, and a
// FIFO, a device or a folder named in a tool call counts as unreadable. At most limit + 1 bytes
// are read, so that the caller can tell a longer file.
base::Result<std::string> ReadFileCapped(const std::string& path, size_t limit) {
  auto opened = base::OpenRegularFile(path);
  if (!opened) return base::Fail(opened.error());
  const int fd = *opened;
  std::string buf(limit + 1, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the buffer is full or
  // the file ends. An interrupted call is simply tried again.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may change errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(e, "read", path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Without this cut the unused zero bytes would stay in the result, and the caller would take a
  // short text file for a binary one.
  buf.resize(got);
  return buf;
}

}  // namespace

namespace detail {

// Quotes are escaped as well because the result is also used in attribute values. The text is read
// once, so the ampersands added here are not escaped again.
std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // One blank replaces one character, so the length stays the same and "\r\n" becomes two
    // blanks.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

size_t LongestBacktickRun(std::string_view text) {
  size_t best = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Uses what follows the last dot of the file name, in lower case, so dots in folder names do not
// count. An unlisted ending, or none, gives an empty language and a plain block.
std::string MarkdownFenceLang(std::string_view path) {
  std::string base = base::Base(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = base.substr(dot);
  // The cast matters: tolower has undefined behaviour for negative values, which bytes above 127
  // can be where char is signed.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".go") return "go";
  if (ext == ".py") return "python";
  if (ext == ".js" || ext == ".ts" || ext == ".jsx" || ext == ".tsx") return "javascript";
  if (ext == ".sh" || ext == ".bash" || ext == ".zsh") return "bash";
  if (ext == ".md") return "markdown";
  if (ext == ".json") return "json";
  return "";
}

// Escapes "<" and "&" outside code and leaves code alone, since readers show entities inside code
// literally: in a < `b < c` the first sign changes and the second stays. Fences are tracked over
// lines, code spans within one line.
std::string EscapeMarkdownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char fenceChar = 0;
  size_t fenceLen = 0;
  auto escapeInline = [&](std::string_view line) {
    for (size_t i = 0; i < line.size();) {
      char c = line[i];
      if (c == '`') {
        size_t n = 0;
        while (i + n < line.size() && line[i + n] == '`') ++n;
        // A code span runs to the next run of exactly the same length.
        size_t j = i + n;
        size_t close = std::string_view::npos;
        while (j < line.size()) {
          if (line[j] != '`') {
            ++j;
            continue;
          }
          size_t m = 0;
          while (j + m < line.size() && line[j + m] == '`') ++m;
          if (m == n) {
            close = j;
            break;
          }
          // A run of another length belongs to the span's content: in ``a`b`` the single backtick
          // is skipped and the last two close it.
          j += m;
        }
        if (close == std::string_view::npos) {
          // With no partner the backticks are plain text, and scanning goes on right after them,
          // so a "<" further along is still escaped.
          out.append(line.substr(i, n));
          i += n;
        } else {
          out.append(line.substr(i, close + n - i));
          i = close + n;
        }
        continue;
      }
      if (c == '<') {
        out += "&lt;";
      } else if (c == '&') {
        out += "&amp;";
      } else {
        out += c;
      }
      ++i;
    }
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A fence may be indented by up to three blanks. With four, the character looked at next is a
    // blank, so the line counts as ordinary text.
    size_t indent = 0;
    while (indent < line.size() && indent < 3 && line[indent] == ' ') ++indent;
    char ch = indent < line.size() ? line[indent] : 0;
    size_t run = 0;
    if (ch == '`' || ch == '~') {
      while (indent + run < line.size() && line[indent + run] == ch) ++run;
    }
    if (fenceLen > 0) {
      out.append(line);
      // Closing takes the same character, a run at least as long as the opening one, and nothing
      // but blanks after it.
      if (ch == fenceChar && run >= fenceLen &&
          line.find_first_not_of(" \t", indent + run) == std::string_view::npos) {
        fenceLen = 0;
      }
    } else if (run >= 3 && (ch == '~' || line.find('`', indent + run) == std::string_view::npos)) {
      // A backtick fence may have no more backticks later in its line, or ```x``` would open a
      // block instead of being a span. Tilde fences have no such limit.
      fenceChar = ch;
      fenceLen = run;
      out.append(line);
    } else {
      escapeInline(line);
    }
    if (nl == std::string_view::npos) break;
    // Line feeds are carried over one for one, a final one included; Doc::Add depends on this to
    // keep its two texts in step.
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Gathers the paths named by write and edit calls, the session's first and then the traces', and
// reads the files as they are now. A call whose arguments are not an object with a non-empty
// string path is passed over.
std::vector<Artifact> CollectArtifacts(const Session& s, const std::vector<SubAgentTrace>& traces) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  auto walk = [&](const std::vector<provider::Message>& messages) {
    for (const auto& m : messages) {
      if (!m.ToolCalls) continue;
      for (const auto& c : *m.ToolCalls) {
        if (c.Name != "write_file" && c.Name != "edit_file") continue;
        auto args = base::Parse(c.Args);
        if (!args || !args->is_object()) continue;
        auto it = args->find("path");
        if (it == args->end() || !it->is_string()) continue;
        std::string p = it->get<std::string>();
        if (p.empty()) continue;
        // Joined before the duplicate check, so with the directory /w the paths "a.go" and
        // "/w/a.go" give one entry.
        if (p[0] != '/' && !s.Directory.empty()) p = base::Join(s.Directory, p);
        // The set finds repeats and the vector keeps the order of first use.
        if (seen.insert(p).second) paths.push_back(p);
      }
    }
  };
  walk(s.Messages);
  for (const auto& t : traces) walk(t.Messages);
  std::vector<Artifact> out;
  for (const auto& p : paths) {
    Artifact a;
    a.Path = p;
    auto data = ReadFileCapped(p, kArtifactMaxBytes);
    if (!data) {
      a.Missing = true;
    } else if (data->find('\0') != std::string::npos) {
      // A zero byte in the part that was read marks the file as binary, and its content is left
      // out.
      a.Binary = true;
    } else {
      // The read allows one byte over the limit. A file of exactly the limit is therefore whole,
      // while a longer one arrives with one byte too many and is cut back.
      a.Truncated = data->size() > kArtifactMaxBytes;
      if (a.Truncated) data->resize(kArtifactMaxBytes);
      a.Content = std::move(*data);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace detail

// The path is written in every case and the rest when set, so a small text file has just its path
// and content.
void to_json(base::Json& j, const Artifact& a) {
  j = base::Json::object();
  base::Put(j, "path", a.Path);
  base::PutOmitEmpty(j, "content", a.Content);
  base::PutOmitEmpty(j, "truncated", a.Truncated);
  base::PutOmitEmpty(j, "binary", a.Binary);
  base::PutOmitEmpty(j, "missing", a.Missing);
}

std::string ExportBundle::Markdown() const {
  return RenderBundle(*this).Markdown();
}

base::Result<std::string> ExportBundle::JSON() const {
  // The session's own fields stay at the top level, with traces and artifacts added beside them
  // when there are some.
  base::Json j = base::ToJson(Session);
  base::PutOmitEmpty(j, "sub_agent_traces", SubAgentTraces);
  base::PutOmitEmpty(j, "artifacts", Artifacts);
  return base::TryMarshalIndent(j);
}

std::string ExportBundle::HTML() const {
  // The temporary document lives until this full expression ends, so the lines it lends stay valid
  // while the page is built.
  return WrapHTML(Session, RenderBundle(*this).Lines());
}

ExportBundle BuildExportBundle(const Store& store, const Session& s) {
  ExportBundle b;
  b.Session = s;
  // If the traces cannot be loaded the list stays empty and the export goes on without them.
  if (auto traces = LoadSubAgentTraces(store, s.ID)) b.SubAgentTraces = std::move(*traces);
  b.Artifacts = detail::CollectArtifacts(s, b.SubAgentTraces);
  return b;
}

ExportBundle BuildExportBundle(const Session& s) {
  return BuildExportBundle(Store::Default(), s);
}

// Works from the session alone: no traces are loaded and no files are read, so those two sections
// are absent.
std::string ExportMarkdown(const Session& s) {
  ExportBundle b;
  b.Session = s;
  return b.Markdown();
}

base::Result<std::string> ExportJSON(const Session& s) {
  return base::TryMarshalIndent(base::ToJson(s));
}

std::string ExportHTML(const Session& s) {
  ExportBundle b;
  b.Session = s;
  return b.HTML();
}

}  // namespace lumect::session
