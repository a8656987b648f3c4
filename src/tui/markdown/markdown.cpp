#include "tui/markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tui/highlight/highlight.h"
#include "tui/markdown/math.h"
#include "tui/markdown/tables.h"
#include "tui/markdown/textutil.h"
#include "tui/theme/syntax_theme.h"
#include "ui/style.h"
#include "ui/text.h"

namespace lumect::tui::markdown {
namespace {

using highlight::Category;

constexpr int kRendererWidth = 10000;
constexpr std::string_view kResetSeq = "\x1b[0m";

const re2::RE2& targetLinkPattern() {
  static const re2::RE2 re(R"(\[([^\]]+)\]\(((?:https?://|file://|[/~])[^)]+)\))");
  return re;
}
const re2::RE2& urlPattern() {
  static const re2::RE2 re(R"(((?:https?://|www\.)[^\s"'<>\[\]\x00-\x1f]+))");
  return re;
}

// The renderer's look. Colours are SGR parameter texts.
struct styleSet {
  std::string heading, headingMark, emph, strong, strike, linkText, linkURL, code, quoteBar, bullet,
      rule, html, table;
  bool headingBold = false, emphItalic = false, strongBold = false, linkUnderline = true,
       linkTextBold = true;
  std::string emphPrefix = "*", strongPrefix = "**";
  highlight::CodeScheme codeScheme;
  // The SGR parameters of each token category under codeScheme, worked out with the scheme.
  std::vector<std::string> codeParams;
};

std::string codeParamsOf(const highlight::CodeScheme& scheme, highlight::Category c);

styleSet baseStyle(bool dark) {
  styleSet s;
  s.heading = dark ? "38;5;39" : "38;5;25";
  s.headingMark = dark ? "38;5;244" : "38;5;246";
  s.linkText = dark ? "38;5;45" : "38;5;31";
  s.linkURL = dark ? "38;5;244" : "38;5;246";
  s.code = dark ? "38;5;203" : "38;5;160";
  s.quoteBar = dark ? "38;5;244" : "38;5;246";
  s.bullet = dark ? "38;5;250" : "38;5;240";
  s.rule = dark ? "38;5;240" : "38;5;250";
  s.html = dark ? "38;5;246" : "38;5;244";
  return s;
}

// The settings this program changes on the base look.
styleSet customStyle(bool dark, const std::string& codeColor) {
  styleSet s = baseStyle(dark);
  s.headingBold = true;
  s.emphPrefix.clear();
  s.emphItalic = true;
  s.strongPrefix.clear();
  s.strongBold = true;
  s.linkUnderline = false;
  s.linkTextBold = false;
  s.codeScheme = highlight::markdownCodeScheme(theme::activeSyntaxTheme(), dark);
  for (int c = 0; c < LUMECT_SYNTAX_CATEGORY_COUNT; ++c)
    s.codeParams.push_back(codeParamsOf(s.codeScheme, static_cast<highlight::Category>(c)));
  if (!codeColor.empty()) s.code = codeColor;
  return s;
}

// "#RRGGBB" (or "#RGB") or SGR parameters as written ("38;5;203") as an SGR foreground or
// background parameter text; empty for anything else, which is never written to the terminal.
std::string colorParam(const std::string& c, bool background) {
  if (auto rgb = ui::ParseHexColor(c)) {
    return fmt::format("{};2;{};{};{}", background ? 48 : 38, int{rgb->r}, int{rgb->g},
                       int{rgb->b});
  }
  if (!c.empty() && c.find_first_not_of("0123456789;") == std::string::npos) return c;
  return {};
}

std::string sgr(std::string_view params) {
  return params.empty() ? "" : "\x1b[" + std::string(params) + "m";
}

struct rendererKey {
  int width;
  bool dark;
  std::string markdownCode;
  theme::SyntaxTheme syntaxTheme;
  bool operator<(const rendererKey& o) const {
    return std::tie(width, dark, markdownCode, syntaxTheme) <
           std::tie(o.width, o.dark, o.markdownCode, o.syntaxTheme);
  }
};

struct renderer {
  styleSet style;
  int wrap = kRendererWidth;
};

std::mutex cacheMu;
std::map<rendererKey, std::shared_ptr<const renderer>>* cache =
    new std::map<rendererKey, std::shared_ptr<const renderer>>();
std::atomic<int> built{0};

std::shared_ptr<const renderer> getRenderer(int width, bool dark,
                                            const theme::ColorPalette& palette) {
  std::string code;
  if (auto r = palette.ResolveMarkdownCode(); r.has_value()) code = colorParam(*r, false);
  rendererKey key{width, dark, code, theme::activeSyntaxTheme()};
  std::lock_guard lock(cacheMu);
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  auto r = std::make_shared<renderer>();
  r->style = customStyle(dark, code);
  r->wrap = width;
  ++built;
  (*cache)[key] = r;
  return r;
}

// The scheme entry of a category, or that of the nearest parent that has one.
const highlight::CodeStyle* schemeEntry(const highlight::CodeScheme& scheme, Category c) {
  static const std::vector<std::string> names = {
#define LUMECT_MD_NAME(name) #name,
      LUMECT_SYNTAX_CATEGORIES(LUMECT_MD_NAME)
#undef LUMECT_MD_NAME
  };
  for (int i = static_cast<int>(c);;) {
    if (auto it = scheme.find(static_cast<Category>(i)); it != scheme.end()) return &it->second;
    // The parent is the longest other name this one begins with.
    int parent = -1;
    for (int j = 0; j < static_cast<int>(names.size()); ++j)
      if (j != i && names[i].starts_with(names[j]) &&
          (parent < 0 || names[j].size() > names[parent].size()))
        parent = j;
    if (parent < 0) return nullptr;
    i = parent;
  }
}

std::string codeParamsOf(const highlight::CodeScheme& scheme, Category c) {
  const highlight::CodeStyle* e = schemeEntry(scheme, c);
  std::string params;
  if (e) {
    if (e->Bold) params += "1;";
    if (e->Italic) params += "3;";
    if (!e->Color.empty()) params += colorParam(e->Color, false) + ";";
    if (!e->Background.empty()) params += colorParam(e->Background, true) + ";";
  }
  if (!params.empty()) params.pop_back();
  return params;
}

std::string codeBlock(std::string_view code, std::string_view language, const styleSet& st) {
  auto tokens = highlight::Tokenize(language.empty() ? "text" : language, code);
  if (!tokens) return std::string(code);
  std::string out;
  out.reserve(code.size() * 4);
  for (auto& t : *tokens) {
    auto c = static_cast<size_t>(t.category);
    std::string computed;
    if (c >= st.codeParams.size()) computed = codeParamsOf(st.codeScheme, t.category);
    const std::string& params = c < st.codeParams.size() ? st.codeParams[c] : computed;
    // Each line of a token is styled on its own so that line prefixes stay unstyled.
    size_t start = 0;
    while (start <= t.text.size()) {
      size_t nl = t.text.find('\n', start);
      std::string_view part = t.text.substr(start, nl == std::string_view::npos ? nl : nl - start);
      if (!part.empty()) {
        if (params.empty()) {
          out.append(part);
        } else {
          out += "\x1b[";
          out += params;
          out += 'm';
          out.append(part);
          out.append(kResetSeq);
        }
      }
      if (nl == std::string_view::npos) break;
      out += '\n';
      start = nl + 1;
    }
  }
  return out;
}

// Blocks nested deeper than this (quotes in quotes, lists in lists) are drawn as their plain
// text at this depth: every level adds to the prefix of each line below it, so a text of
// thousands of levels would otherwise cost time and memory by the square of its depth.
constexpr int kMaxBlockDepth = 32;

struct walker {
  const styleSet& st;
  int depth = 0;

  // The text under n, walked without recursion: its text and code pieces, a line break between
  // blocks and for line breaks.
  static std::string flatText(cmark_node* n) {
    std::string text;
    cmark_iter* it = cmark_iter_new(n);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* c = cmark_iter_get_node(it);
      const cmark_node_type type = cmark_node_get_type(c);
      if (ev == CMARK_EVENT_ENTER) {
        if (const char* l = cmark_node_get_literal(c);
            l &&
            (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE || type == CMARK_NODE_CODE_BLOCK ||
             type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE)) {
          text += l;
        }
        if (type == CMARK_NODE_SOFTBREAK) text += ' ';
        if (type == CMARK_NODE_LINEBREAK) text += '\n';
      }
      if (ev == CMARK_EVENT_EXIT && (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING) &&
          !text.empty() && text.back() != '\n') {
        text += '\n';
      }
    }
    cmark_iter_free(it);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return ui::Sanitize(text);
  }

  std::string literal(cmark_node* n) {
    const char* l = cmark_node_get_literal(n);
    return l ? l : "";
  }

  std::string inlines(cmark_node* parent) {
    std::string out;
    inlines(out, parent);
    return out;
  }

  void inlines(std::string& out, cmark_node* parent) {
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n))
      inlineNode(out, n);
  }

  static void appendLiteral(std::string& out, cmark_node* n) {
    if (const char* l = cmark_node_get_literal(n)) out += l;
  }

  void inlineNode(std::string& out, cmark_node* n) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
        appendLiteral(out, n);
        return;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += '\n';
        return;
      case CMARK_NODE_CODE:
        out += sgr(st.code);
        appendLiteral(out, n);
        out += "\x1b[39m";
        return;
      case CMARK_NODE_HTML_INLINE:
        out += sgr(st.html);
        appendLiteral(out, n);
        out += "\x1b[39m";
        return;
      case CMARK_NODE_EMPH:
        if (st.emphItalic) out += "\x1b[3m";
        out += st.emphPrefix;
        inlines(out, n);
        out += st.emphPrefix;
        if (st.emphItalic) out += "\x1b[23m";
        return;
      case CMARK_NODE_STRONG:
        if (st.strongBold) out += "\x1b[1m";
        out += st.strongPrefix;
        inlines(out, n);
        out += st.strongPrefix;
        if (st.strongBold) out += "\x1b[22m";
        return;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        std::string url = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
        std::string text = inlines(n);
        // An autolink shows its address once; the later steps link it like any bare URL.
        if (text == url || "mailto:" + text == url || "http://" + text == url) {
          out += text;
          return;
        }
        out += sgr(st.linkText);
        if (st.linkTextBold) out += "\x1b[1m";
        out += text;
        if (url.empty()) {
          if (st.linkTextBold) out += "\x1b[22m";
          out += "\x1b[39m";
          return;
        }
        // The text's style ends after the space, so that when the space and the address are
        // cut out later the end of the style stays.
        out += ' ';
        if (st.linkTextBold) out += "\x1b[22m";
        out += "\x1b[39m";
        out += sgr(st.linkURL);
        if (st.linkUnderline) out += "\x1b[4m";
        out += url;
        if (st.linkUnderline) out += "\x1b[24m";
        out += "\x1b[39m";
        return;
      }
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        out += '[';
        appendLiteral(out, n);
        out += ']';
        return;
      default:
        break;
    }
    if (std::string_view(cmark_node_get_type_string(n)) == "strikethrough") {
      out += "\x1b[9m";
      inlines(out, n);
      out += "\x1b[29m";
      return;
    }
    inlines(out, n);
  }

  // Appends the text's lines, the first after `first`, the others after `rest`.
  static void prefixed(std::string& out, std::string_view text, const std::string& first,
                       const std::string& rest) {
    size_t start = 0;
    bool isFirst = true;
    for (;;) {
      size_t nl = text.find('\n', start);
      out += (isFirst ? first : rest);
      out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
      out += '\n';
      isFirst = false;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  void children(std::string& out, cmark_node* n, const std::string& first, const std::string& rest,
                bool tight) {
    bool isFirst = true;
    for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
      if (!isFirst && !tight) out += rest + "\n";
      block(out, c, isFirst ? first : rest, rest, tight);
      isFirst = false;
    }
    if (isFirst) out += first + "\n";
  }

  void block(std::string& out, cmark_node* n, const std::string& first, const std::string& rest,
             bool tight) {
    if (depth >= kMaxBlockDepth) {
      prefixed(out, flatText(n), first, rest);
      return;
    }
    ++depth;
    blockAtDepth(out, n, first, rest, tight);
    --depth;
  }

  void blockAtDepth(std::string& out, cmark_node* n, const std::string& first,
                    const std::string& rest, bool tight) {
    std::string_view type = cmark_node_get_type_string(n);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        prefixed(out, inlines(n), first, rest);
        return;
      case CMARK_NODE_HEADING: {
        int level = cmark_node_get_heading_level(n);
        std::string text = sgr(st.headingMark) + std::string(level, '#') + " " +
                           std::string(kResetSeq) + (st.headingBold ? "\x1b[1m" : "") +
                           sgr(st.heading) + inlines(n) + std::string(kResetSeq);
        prefixed(out, text, first, rest);
        return;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        out += first + sgr(st.rule) + "────────" + std::string(kResetSeq) + "\n";
        return;
      case CMARK_NODE_BLOCK_QUOTE: {
        std::string bar = sgr(st.quoteBar) + "│" + std::string(kResetSeq) + " ";
        children(out, n, first + bar, rest + bar, false);
        return;
      }
      case CMARK_NODE_CODE_BLOCK: {
        const char* info = cmark_node_get_fence_info(n);
        std::string lang = info ? info : "";
        lang = lang.substr(0, lang.find(' '));
        std::string code = literal(n);
        while (!code.empty() && code.back() == '\n') code.pop_back();
        prefixed(out, codeBlock(code, lang, st), first + "  ", rest + "  ");
        return;
      }
      case CMARK_NODE_HTML_BLOCK: {
        std::string html = literal(n);
        while (!html.empty() && html.back() == '\n') html.pop_back();
        prefixed(out, sgr(st.html) + html + std::string(kResetSeq), first, rest);
        return;
      }
      case CMARK_NODE_LIST: {
        bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
        int number = cmark_node_get_list_start(n);
        bool isTight = cmark_node_get_list_tight(n);
        bool isFirst = true;
        for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
          if (!isFirst && !isTight) out += rest + "\n";
          std::string marker = ordered ? std::to_string(number++) + ". " : "• ";
          std::string shown = sgr(st.bullet) + marker + std::string(kResetSeq);
          if (std::string(cmark_node_get_type_string(item)) == "tasklist")
            shown += cmark_gfm_extensions_get_tasklist_item_checked(item) ? "[x] " : "[ ] ";
          int w = ui::Width(marker) +
                  (std::string(cmark_node_get_type_string(item)) == "tasklist" ? 4 : 0);
          children(out, item, (isFirst ? first : rest) + shown, rest + std::string(w, ' '),
                   isTight);
          isFirst = false;
        }
        return;
      }
      default:
        break;
    }
    if (type == "table") {
      table(out, n, first, rest);
      return;
    }
    children(out, n, first, rest, tight);
  }

  // A table the parser found (rows without a leading "|"): columns between " │ ", a "─┼" rule
  // under the header.
  void table(std::string& out, cmark_node* n, const std::string& first, const std::string& rest) {
    std::vector<std::vector<std::string>> rows;
    for (cmark_node* r = cmark_node_first_child(n); r; r = cmark_node_next(r)) {
      std::vector<std::string> cells;
      for (cmark_node* c = cmark_node_first_child(r); c; c = cmark_node_next(c))
        cells.push_back(inlines(c));
      rows.push_back(std::move(cells));
    }
    std::vector<int> widths;
    for (auto& r : rows)
      for (size_t j = 0; j < r.size(); ++j) {
        if (widths.size() <= j) widths.resize(j + 1, 0);
        widths[j] = std::max(widths[j], ui::Width(r[j]));
      }
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string line = i ? rest : first;
      for (size_t j = 0; j < widths.size(); ++j) {
        std::string c = j < rows[i].size() ? rows[i][j] : "";
        if (j) line += " │ ";
        line += c + std::string(widths[j] - ui::Width(c), ' ');
      }
      out += line + "\n";
      if (i == 0) {
        std::string rule = rest;
        for (size_t j = 0; j < widths.size(); ++j) {
          if (j) rule += "─┼─";
          for (int k = 0; k < widths[j]; ++k) rule += "─";
        }
        out += rule + "\n";
      }
    }
  }
};

// Parses and draws the markdown; nothing when the parser cannot be had. *lastOpen: whether the
// last block is one that a later line could still belong to (code or HTML that may lack its end).
std::optional<std::string> renderWith(const renderer& r, std::string_view text, bool* lastOpen) {
  static const bool registered = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return true;
  }();
  (void)registered;
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_FOOTNOTES);
  if (!parser) return std::nullopt;
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"})
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser, ext);
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  if (!doc) {
    cmark_parser_free(parser);
    return std::nullopt;
  }
  if (cmark_node* last = cmark_node_last_child(doc)) {
    const cmark_node_type t = cmark_node_get_type(last);
    *lastOpen = t == CMARK_NODE_CODE_BLOCK || t == CMARK_NODE_HTML_BLOCK;
  }
  walker w{r.style};
  std::string out;
  out.reserve(text.size() * 2);
  w.children(out, doc, "", "", false);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

struct mdLink {
  std::string text, url;
};

bool isLocalTarget(std::string_view t) {
  return t.starts_with("/") || t.starts_with("~/") || t.starts_with("file://");
}

std::vector<mdLink> extractMarkdownLinks(std::string_view text) {
  std::vector<mdLink> links;
  re2::StringPiece in(text.data(), text.size());
  std::string label, url;
  while (re2::RE2::FindAndConsume(&in, targetLinkPattern(), &label, &url)) {
    if (!isLocalTarget(url) && (label == url || re2::RE2::PartialMatch(label, urlPattern())))
      continue;
    links.push_back({label, url});
  }
  return links;
}

using textutil::runeCount;

// plainToAnsiPos for ascending counts, resuming where the last lookup stopped. `step` is the
// byte length of the character that starts at a byte.
template <size_t (*step)(unsigned char)>
struct ansiCursorOf {
  std::string_view s;
  size_t i = 0, count = 0;
  size_t to(size_t n) {
    while (i < s.size()) {
      if (count == n) return i;
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80 && c != 0x1b) {
        // A run of ASCII characters, up to the n-th.
        size_t j = i, end = std::min(s.size(), i + (n - count));
        while (j < end && static_cast<unsigned char>(s[j]) < 0x80 && s[j] != '\x1b') ++j;
        count += j - i;
        i = j;
      } else if (c == 0x1b) {
        i = textutil::escapeEnd(s, i);
      } else {
        i += step(static_cast<unsigned char>(s[i]));
        ++count;
      }
    }
    i = std::min(i, s.size());
    return i;
  }
};
size_t leadLen(unsigned char c) {
  return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
}
using ansiCursor = ansiCursorOf<leadLen>;
// Steps exactly like plainToAnsiPos.
using plainPosCursor = ansiCursorOf<textutil::utf8Len>;

// runeCount of the prefixes of s for ascending ends.
struct runeCursor {
  std::string_view s;
  size_t at = 0, count = 0;
  size_t to(size_t end) {
    count += runeCount(s.substr(at, end - at));
    at = end;
    return count;
  }
};

// The occurrences of many needles in one pass over the text, at most `cap` of each, in text
// order. Needles of four bytes or more are looked up in a trie from the positions whose first
// four bytes begin one of them (a bit table rules out nearly all others); shorter ones are
// searched on their own.
std::vector<std::vector<size_t>> findAll(std::string_view text,
                                         const std::vector<std::string_view>& needles, size_t cap) {
  std::vector<std::vector<size_t>> found(needles.size());
  struct node {
    std::vector<std::pair<char, size_t>> next;
    size_t needle = SIZE_MAX;
  };
  std::vector<node> trie(1);
  auto key = [](const char* p) {
    uint32_t k;
    std::memcpy(&k, p, 4);
    return (k * 0x9E3779B1u) >> 16;
  };
  std::vector<uint64_t> bits(1 << 10, 0);
  bool any = false;
  for (size_t n = 0; n < needles.size(); ++n) {
    std::string_view nd = needles[n];
    if (nd.size() < 4) {
      for (size_t at = text.find(nd); at != std::string_view::npos && found[n].size() < cap;
           at = text.find(nd, at + 1))
        found[n].push_back(at);
      continue;
    }
    any = true;
    uint32_t k = key(nd.data());
    bits[k >> 6] |= uint64_t{1} << (k & 63);
    size_t at = 0;
    for (char c : nd) {
      auto& kids = trie[at].next;
      auto it = std::find_if(kids.begin(), kids.end(), [&](auto& e) { return e.first == c; });
      if (it != kids.end()) {
        at = it->second;
        continue;
      }
      kids.emplace_back(c, trie.size());
      at = trie.size();
      trie.emplace_back();
    }
    trie[at].needle = n;
  }
  if (!any) return found;
  for (size_t p = 0; p + 4 <= text.size(); ++p) {
    uint32_t k = key(text.data() + p);
    if (!(bits[k >> 6] >> (k & 63) & 1)) continue;
    for (size_t at = 0, q = p; q < text.size();) {
      auto& kids = trie[at].next;
      auto it = std::find_if(kids.begin(), kids.end(), [&](auto& e) { return e.first == text[q]; });
      if (it == kids.end()) break;
      at = it->second;
      ++q;
      if (size_t n = trie[at].needle; n != SIZE_MAX && found[n].size() < cap) found[n].push_back(p);
    }
  }
  return found;
}

std::string linkifyMarkdownLinks(std::string_view styled, const std::vector<mdLink>& links) {
  if (links.empty()) return std::string(styled);
  std::string plain = plainText(styled);
  struct replacement {
    size_t textStartRunes, textEndRunes, urlEndRunes;
    std::string url;
  };
  // Each link takes the first occurrence of text + " " + url that no earlier link took. A link
  // passes over only occurrences taken by other links, so no needle needs more occurrences than
  // there are links.
  std::vector<std::string> needleText;
  std::unordered_map<std::string, size_t> needleOf;
  std::vector<size_t> linkNeedle;
  for (auto& l : links) {
    std::string needle = l.text + " " + l.url;
    auto [it, added] = needleOf.try_emplace(needle, needleText.size());
    if (added) needleText.push_back(std::move(needle));
    linkNeedle.push_back(it->second);
  }
  std::vector<std::string_view> needles(needleText.begin(), needleText.end());
  auto found = findAll(plain, needles, links.size());
  std::vector<size_t> next(needles.size(), 0);
  std::unordered_set<size_t> claimed;
  struct claim {
    size_t start;
    const mdLink* link;
  };
  std::vector<claim> claims;
  for (size_t k = 0; k < links.size(); ++k) {
    size_t n = linkNeedle[k];
    while (next[n] < found[n].size()) {
      size_t at = found[n][next[n]++];
      if (!claimed.insert(at).second) continue;
      claims.push_back({at, &links[k]});
      break;
    }
  }
  std::sort(claims.begin(), claims.end(),
            [](const claim& a, const claim& b) { return a.start < b.start; });
  std::vector<replacement> reps;
  runeCursor runes{plain};
  for (auto& c : claims) {
    size_t start = runes.to(c.start);
    size_t te = start + runeCount(c.link->text);
    reps.push_back({start, te, te + 1 + runeCount(c.link->url), c.link->url});
  }
  // Built in one pass over the styled text, in the order of the links.
  ansiCursor cur{styled};
  std::string out;
  out.reserve(styled.size() + styled.size() / 8);
  size_t prev = 0, prevRunes = 0;
  for (auto& r : reps) {
    if (r.textStartRunes < prevRunes) continue;  // overlaps the previous one
    size_t s = cur.to(r.textStartRunes);
    size_t te = cur.to(r.textEndRunes);
    size_t ue = cur.to(r.urlEndRunes);
    out.append(styled.substr(prev, s - prev));
    out += linkOpen(linkToOSC8URL(r.url));
    out.append(styled.substr(s, te - s));
    out += kLinkClose;
    prev = ue;
    prevRunes = r.urlEndRunes;
  }
  out.append(styled.substr(prev));
  return out;
}

// The plain text of styled text and the ranges of it [first, second) that lie inside a
// hyperlink, in order.
struct plainIndex {
  std::string plain;
  std::vector<std::pair<size_t, size_t>> linked;
};
plainIndex ansiPlainIndex(std::string_view s) {
  plainIndex r;
  r.plain.reserve(s.size());
  bool linked = false;
  size_t linkStart = 0;
  for (size_t i = 0; i < s.size();) {
    size_t esc = s.find('\x1b', i);
    if (esc == std::string_view::npos) esc = s.size();
    r.plain.append(s.substr(i, esc - i));
    if (esc == s.size()) break;
    if (esc + 1 < s.size() && s[esc + 1] == ']') {
      size_t j = esc + 2;
      while (j < s.size() && s[j] != '\a' &&
             !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\'))
        ++j;
      std::string_view seq = s.substr(esc, j - esc);  // without its terminator
      if (seq.starts_with("\x1b]8;;")) {
        bool on = seq.size() > 5;
        if (on && !linked) linkStart = r.plain.size();
        if (!on && linked && linkStart < r.plain.size())
          r.linked.emplace_back(linkStart, r.plain.size());
        linked = on;
      }
      i = j >= s.size() ? s.size() : j + (s[j] == '\a' ? 1 : 2);
    } else {
      i = textutil::escapeEnd(s, esc);
    }
  }
  if (linked && linkStart < r.plain.size()) r.linked.emplace_back(linkStart, r.plain.size());
  return r;
}

struct match {
  size_t start, end;
};
// The matches of the URL pattern, left to right: "http://", "https://" or "www." and then a run
// of characters that are not white space, quotes, angle or square brackets or control
// characters (a malformed UTF-8 byte ends the run, as it does for the pattern).
std::vector<match> urlMatches(std::string_view plain) {
  std::vector<match> out;
  auto runEnd = [&](size_t p) {
    while (p < plain.size()) {
      auto c = static_cast<unsigned char>(plain[p]);
      if (c < 0x80) {
        if (c <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '[' || c == ']')
          break;
        ++p;
        continue;
      }
      size_t n = textutil::utf8SeqLen(plain, p);
      if (n == 0) break;
      p += n;
    }
    return p;
  };
  // A match starts at "www." or four or five bytes before a "://"; both are looked up with the
  // search position kept, so the text is passed over once.
  constexpr size_t npos = std::string_view::npos;
  // The next "://" and "www." at or after where they were last looked for.
  size_t colon = plain.find("://"), www = plain.find("www.");
  auto nextStart = [&](size_t from) {
    if (www != npos && www < from) www = plain.find("www.", from);
    size_t http = npos;
    for (;;) {
      if (colon != npos && colon < from + 4) colon = plain.find("://", from + 4);
      if (colon == npos) break;
      if (colon >= from + 5 && plain.substr(colon - 5, 5) == "https") {
        http = colon - 5;
        break;
      }
      if (plain.substr(colon - 4, 4) == "http") {
        http = colon - 4;
        break;
      }
      colon = plain.find("://", colon + 1);
    }
    return std::min(http, www);
  };
  for (size_t i = nextStart(0); i != npos; i = nextStart(i)) {
    std::string_view rest = plain.substr(i);
    size_t p = rest.starts_with("http://") ? i + 7 : rest.starts_with("https://") ? i + 8 : i + 4;
    size_t e = runEnd(p);
    if (e <= p) {
      ++i;
      continue;
    }
    out.push_back({i, e});
    i = e;
  }
  return out;
}

std::string homeFolder() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

}  // namespace

std::string linkToOSC8URL(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://") ||
      target.starts_with("file://"))
    return std::string(target);
  std::string t(target);
  if (t.starts_with("~/")) {
    std::string home = homeFolder();
    if (!home.empty()) t = home + t.substr(1);
  }
  if (t.starts_with("/")) return "file://" + t;
  return t;
}

std::string trimURLTail(std::string_view url) {
  std::string u(url);
  for (;;) {
    if (!u.empty() && std::string_view("!,.:;?").find(u.back()) != std::string_view::npos) {
      u.pop_back();
      continue;
    }
    if (!u.empty() && u.back() == ')' &&
        std::count(u.begin(), u.end(), ')') > std::count(u.begin(), u.end(), '(')) {
      u.pop_back();
      continue;
    }
    return u;
  }
}

std::string deduplicateURLs(std::string_view styled) {
  std::string plain = plainText(styled);
  auto ms = urlMatches(plain);
  if (ms.size() < 2) return std::string(styled);
  // A URL repeated after nothing but blanks loses the stretch from the end of the one before it
  // to its own end. Each cut lies after every position the cuts before it are found at, so all
  // are found in the text as it was, in one walk.
  std::vector<std::pair<size_t, size_t>> cuts;  // plain character counts
  runeCursor runes{plain};
  for (size_t i = 1; i < ms.size(); ++i) {
    const match& a = ms[i - 1];
    const match& b = ms[i];
    std::string_view between = std::string_view(plain).substr(a.end, b.start - a.end);
    if (plain.compare(a.start, a.end - a.start, plain, b.start, b.end - b.start) != 0 ||
        between.find_first_not_of(" \t") != std::string_view::npos)
      continue;
    size_t from = runes.to(a.end);
    cuts.emplace_back(from, runes.to(b.end));
  }
  if (cuts.empty()) return std::string(styled);
  plainPosCursor cur{styled};
  std::string out;
  out.reserve(styled.size());
  size_t prev = 0;
  for (auto& [from, to] : cuts) {
    size_t f = cur.to(from);
    size_t t = cur.to(to);
    out.append(styled.substr(prev, f - prev));
    prev = t;
  }
  out.append(styled.substr(prev));
  return out;
}

std::string colorizeURLs(std::string_view styled) {
  auto [plain, linked] = ansiPlainIndex(styled);
  auto ms = urlMatches(plain);
  if (ms.empty()) return std::string(styled);
  runeCursor runes{plain};
  ansiCursor cur{styled};
  std::string out;
  out.reserve(styled.size() + ms.size() * 40);
  size_t prev = 0;
  size_t l = 0;  // the first linked range that does not end before the match
  for (const match& m : ms) {
    while (l < linked.size() && linked[l].second <= m.start) ++l;
    if (l < linked.size() && linked[l].first < m.end) continue;
    std::string trimmed = trimURLTail(std::string_view(plain).substr(m.start, m.end - m.start));
    if (trimmed.empty()) continue;
    std::string target = trimmed.starts_with("http") ? trimmed : "https://" + trimmed;
    size_t s = cur.to(runes.to(m.start));
    size_t e = cur.to(runes.to(m.start + trimmed.size()));
    out.append(styled.substr(prev, s - prev));
    out += linkOpen(target) + "\x1b[38;5;30m" + trimmed + std::string(kResetSeq) +
           std::string(kLinkClose);
    prev = e;
  }
  out.append(styled.substr(prev));
  return out;
}

std::string stripTrailingLineWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    for (bool changed = true; changed;) {
      changed = false;
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
        changed = true;
      }
      if (!line.empty() && line.back() == 'm') {
        size_t esc = line.rfind("\x1b[");
        if (esc != std::string_view::npos &&
            line.find_first_not_of("0123456789;", esc + 2) == line.size() - 1) {
          line = line.substr(0, esc);
          changed = true;
        }
      }
    }
    out.append(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

namespace {
// The SGR sequences in effect at the end of s, since its last reset, in their order.
std::string activeSgr(std::string_view s) {
  std::string active;
  for (size_t i = 0; i < s.size();) {
    size_t esc = s[i] == '\x1b' ? ui::EscapeLength(s.substr(i)) : 0;
    if (esc == 0) {
      ++i;
      continue;
    }
    std::string_view e = s.substr(i, esc);
    i += esc;
    if (e.size() < 3 || e[1] != '[' || e.back() != 'm') continue;
    std::string_view params = e.substr(2, e.size() - 3);
    if (params.empty() || params == "0" || params.starts_with("0;")) active.clear();
    if (!params.empty() && params != "0") active.append(e);
  }
  return active;
}

// Wraps the line; each continuation line starts with `indent`, and when that carries styles of
// its own (a quote's bar ends in a reset) the styles in effect at the break are set again after
// it. Spaces before byte `textStart` (the line's own prefix) are never a place to break.
std::string wrapLine(std::string_view line, int width, std::string_view indentIn,
                     size_t textStart) {
  std::string indent(indentIn);
  if (ui::Width(ui::Strip(indent)) >= width) indent.clear();
  const bool styledIndent = indent.find('\x1b') != std::string::npos;
  std::vector<std::string> lines;
  std::string cur;
  int curW = 0;
  size_t lastSpace = std::string::npos;
  for (size_t i = 0; i < line.size();) {
    size_t esc = line[i] == '\x1b' ? ui::EscapeLength(line.substr(i)) : 0;
    if (esc > 0) {
      cur.append(line.substr(i, esc));
      i += esc;
      continue;
    }
    size_t n = 1;
    auto c0 = static_cast<unsigned char>(line[i]);
    // A whole grapheme cluster at a time ("❤️", a joined emoji), as the screen draws it.
    if (c0 >= 0x80 || (i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80)) {
      n = std::max<size_t>(1, ui::ClusterLength(line.substr(i)));
    }
    std::string_view ch = line.substr(i, n);
    // A lone ASCII character is one cell wide unless it is a control character.
    int cw = c0 < 0x80 ? (c0 >= 0x20 && c0 != 0x7f ? 1 : 0) : ui::Width(ch);
    if (curW + cw > width && curW > 0) {
      bool onlyIndentBefore =
          lastSpace != std::string::npos &&
          ui::Strip(cur.substr(0, lastSpace)).find_first_not_of(' ') == std::string::npos;
      const int indentW = ui::Width(ui::Strip(indent));
      if (lastSpace == std::string::npos || onlyIndentBefore) {
        std::string again = styledIndent ? activeSgr(cur) : "";
        lines.push_back(cur);
        cur = indent + again;
        curW = indentW;
      } else {
        std::string again = styledIndent ? activeSgr(cur.substr(0, lastSpace)) : "";
        std::string tail = cur.substr(lastSpace + 1);
        lines.push_back(cur.substr(0, lastSpace));
        cur = indent + again + tail;
        curW = indentW + ui::Width(ui::Strip(tail));
      }
      lastSpace = std::string::npos;
      textStart = indent.size();
    }
    if (ch.size() == 1)
      cur.push_back(ch[0]);
    else
      cur.append(ch);
    curW += cw;
    if (ch == " " && cur.size() - 1 >= textStart) lastSpace = cur.size() - 1;
    i += n;
  }
  if (!cur.empty()) lines.push_back(cur);
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) out += (k ? "\n" : "") + lines[k];
  return out;
}

// What a drawn line's continuation lines start with, and where its own text begins: its leading
// spaces, a quote's bar (kept, with its styles), and a list item's marker ("• ", "3. ", a task's
// "[x] ") as spaces of its width, so wrapped text hangs under the item's text.
struct linePrefix {
  std::string indent;
  size_t textStart = 0;
};

linePrefix prefixOf(std::string_view line) {
  linePrefix p;
  std::string pending;  // escape sequences since the last piece of the prefix
  bool afterMarker = false;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      size_t esc = ui::EscapeLength(line.substr(i));
      if (esc == 0) break;
      pending.append(line.substr(i, esc));
      i += esc;
      continue;
    }
    if (line[i] == ' ') {
      p.indent += ' ';
      pending.clear();
      p.textStart = ++i;
      continue;
    }
    std::string_view rest = line.substr(i);
    if (rest.starts_with("│")) {
      // The bar, then (after its styles' end) one space.
      size_t j = i + std::string_view("│").size();
      std::string after;
      while (j < line.size() && line[j] == '\x1b') {
        size_t esc = ui::EscapeLength(line.substr(j));
        if (esc == 0) break;
        after.append(line.substr(j, esc));
        j += esc;
      }
      if (j >= line.size() || line[j] != ' ') break;
      p.indent += pending + "│" + after + " ";
      pending.clear();
      p.textStart = i = j + 1;
      afterMarker = false;
      continue;
    }
    size_t marker = 0;
    if (rest.starts_with("• ")) {
      marker = std::string_view("• ").size();
    } else if (afterMarker && (rest.starts_with("[ ] ") || rest.starts_with("[x] "))) {
      marker = 4;
    } else {
      size_t d = 0;
      while (d < rest.size() && d < 9 && rest[d] >= '0' && rest[d] <= '9') ++d;
      if (d > 0 && rest.substr(d).starts_with(". ")) marker = d + 2;
    }
    if (marker == 0) break;
    p.indent += std::string(ui::Width(rest.substr(0, marker)), ' ');
    pending.clear();
    p.textStart = i += marker;
    afterMarker = true;
  }
  return p;
}
// Whether each of the box-drawing characters U+2500..U+257F (the tables' borders) and, last,
// the bullet U+2022 (the lists') is one cell wide and never joins a neighbour into one cluster;
// checked once against the width function.
const std::array<bool, 129>& singleCellChars() {
  static const std::array<bool, 129> ok = [] {
    std::array<bool, 129> t{};
    for (int k = 0; k < 129; ++k) {
      char32_t cp = k < 128 ? 0x2500 + k : 0x2022;
      std::string c = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
      t[k] = ui::Width(c) == 1 && ui::Width(c + c) == 2 && ui::Width("a" + c + "a") == 3;
    }
    return t;
  }();
  return ok;
}

// ui::Width of the line with its escape sequences removed (as ui::Strip removes them), counted
// directly while it holds only ASCII characters and those of singleCellChars (each its own cell,
// ASCII control characters none).
int plainWidth(std::string_view line) {
  int w = 0;
  const auto& single = singleCellChars();
  for (size_t i = 0; i < line.size();) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      i += ui::EscapeLength(line.substr(i));
      continue;
    }
    if (c < 0x80) {
      w += c >= 0x20 && c != 0x7f;
      ++i;
      continue;
    }
    // U+2500..U+257F is E2 94 80..E2 95 BF, U+2022 is E2 80 A2.
    auto c1 = i + 2 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    auto c2 = i + 2 < line.size() ? static_cast<unsigned char>(line[i + 2]) : 0;
    int k = -1;
    if (c == 0xE2 && (c1 == 0x94 || c1 == 0x95) && (c2 & 0xC0) == 0x80)
      k = (c1 - 0x94) * 64 + (c2 & 0x3F);
    else if (c == 0xE2 && c1 == 0x80 && c2 == 0xA2)
      k = 128;
    if (k < 0 || !single[k]) return ui::Width(ui::Strip(line));
    ++w;
    i += 3;
  }
  return w;
}

bool endsInShortWord(const std::string& wrapped) {
  size_t start = 0;
  for (;;) {
    size_t nl = wrapped.find('\n', start);
    if (nl == std::string::npos) return false;  // the last line does not count
    std::string p = ui::Strip(std::string_view(wrapped).substr(start, nl - start));
    while (!p.empty() && p.back() == ' ') p.pop_back();
    size_t sp = p.rfind(' ');
    if (sp != std::string::npos && ui::Width(p.substr(sp + 1)) < 4) return true;
    start = nl + 1;
  }
}
}  // namespace

std::string ansiWordWrapLine(std::string_view line, int width, std::string_view indent) {
  return wrapLine(line, width, indent, 0);
}

std::string ansiWordWrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // No character is wider than its bytes, so a line of at most `width` bytes fits.
    if (line.size() > static_cast<size_t>(width) && plainWidth(line) > width) {
      const linePrefix prefix = prefixOf(line);
      std::string first = wrapLine(line, width, prefix.indent, prefix.textStart);
      std::string chosen = first;
      if (endsInShortWord(first)) {
        for (int w = width - 1; w >= width - 8 && w > 0; --w) {
          std::string again = wrapLine(line, w, prefix.indent, prefix.textStart);
          if (!endsInShortWord(again)) {
            chosen = again;
            break;
          }
        }
      }
      out += chosen;
    } else {
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

void clearRendererCache() {
  std::lock_guard lock(cacheMu);
  auto* old = cache;
  cache = new std::map<rendererKey, std::shared_ptr<const renderer>>();
  delete old;
}

int renderersBuilt() {
  return built.load();
}

namespace {

// One text drawn: lines joined by "\n", the trailing line feeds kept, so that the drawings of
// two texts that nothing joins (see streamRenderer) put together with a "\n" are the drawing of
// the two texts put together.
struct drawnPart {
  std::string out;
  // Whether something in the text may reach into text that follows it: a construct that runs
  // to the end, a link whose label spans lines (open), or a last block that may still be open,
  // code or HTML without its end (lastBlockOpen).
  bool open = false;
  bool lastBlockOpen = false;
  // The links placed and the plain text they were placed in.
  std::vector<mdLink> links;
  std::string plain;
};

std::optional<drawnPart> drawPart(std::string_view input, int width, const renderer& r,
                                  bool keepPlain) {
  drawnPart part;
  std::string text = ui::Sanitize(input);
  bool mathOpen = false, fenceOpen = false, blockOpen = false;
  auto [protectedText, spans] = protectMath(text, &mathOpen);
  auto links = extractMarkdownLinks(protectedText);
  auto [withPlaceholders, blocks] = extractTables(protectedText, &fenceOpen);
  auto rendered = renderWith(r, withPlaceholders, &blockOpen);
  if (!rendered) return std::nullopt;
  part.open = mathOpen || fenceOpen;
  part.lastBlockOpen = blockOpen;
  if (keepPlain) {
    // A link target left open at the end, or a label not closed, may be finished by what follows.
    const size_t lastOpen = protectedText.rfind('['), lastClose = protectedText.rfind(']');
    if (lastOpen != std::string::npos && (lastClose == std::string::npos || lastClose < lastOpen))
      part.open = true;
    const size_t target = protectedText.rfind("]("), paren = protectedText.rfind(')');
    if (target != std::string::npos && (paren == std::string::npos || paren < target))
      part.open = true;
    for (const auto& l : links)
      if (l.text.find('\n') != std::string::npos) part.open = true;
    part.plain = plainText(*rendered);
  }
  std::string out = linkifyMarkdownLinks(*rendered, links);
  if (keepPlain) part.links = std::move(links);
  out = deduplicateURLs(out);
  out = colorizeURLs(out);
  out = addTableRowSeparators(out);
  out = spans.restore(out);
  std::vector<std::string> drawn;
  for (auto& block : blocks) {
    tableRows rows = parseTableRows(block);
    for (auto& row : rows)
      for (auto& c : row) c = spans.restore(c);
    drawn.push_back(std::string(kResetSeq) +
                    (rows.empty() ? spans.restore(block) : renderPlainTableRows(rows, width)));
  }
  // The first literal occurrence of each placeholder, all in one pass.
  constexpr std::string_view kPlaceholder = "TABLE_PLACEHOLDER_";
  std::vector<bool> placed(drawn.size(), false);
  if (!drawn.empty()) {
    std::string joined;
    size_t prev = 0;
    for (size_t at = out.find(kPlaceholder); at != std::string::npos;
         at = out.find(kPlaceholder, at + 1)) {
      size_t d = at + kPlaceholder.size(), e = d;
      while (e < out.size() && e - d < 9 && out[e] >= '0' && out[e] <= '9') ++e;
      if (e == d) continue;
      size_t i = std::stoul(out.substr(d, e - d));
      if (i >= drawn.size() || placed[i]) continue;
      placed[i] = true;
      joined.append(out, prev, at - prev);
      joined += drawn[i];
      prev = e;
      at = e - 1;
    }
    joined.append(out, prev);
    out = std::move(joined);
  }
  for (size_t i = 0; i < drawn.size(); ++i) {
    if (placed[i]) continue;
    // Styling inside the placeholder: replace the whole line whose plain text holds it.
    std::string ph = std::string(kPlaceholder) + std::to_string(i);
    size_t start = 0;
    while (start <= out.size()) {
      size_t nl = out.find('\n', start);
      size_t end = nl == std::string::npos ? out.size() : nl;
      if (plainText(out.substr(start, end - start)).find(ph) != std::string::npos) {
        out.replace(start, end - start, drawn[i]);
        break;
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  part.out = ansiWordWrap(stripTrailingLineWhitespace(out), width);
  return part;
}

void trimTrailingLineFeeds(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

}  // namespace

std::string renderMarkdown(std::string_view input, int width, bool dark,
                           const theme::ColorPalette& palette) {
  if (input.empty()) return "";
  auto r = getRenderer(kRendererWidth, dark, palette);
  auto part = drawPart(input, width, *r, false);
  if (!part) return ui::Sanitize(input);
  trimTrailingLineFeeds(part->out);
  return std::move(part->out);
}

namespace {

bool isBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// Whether a line after a blank one starts a top-level block that cannot belong to the block
// before: not indented (code, or more of a list item), no list marker (the same list going on),
// nothing that may read as a link definition or a footnote line of a table above.
bool startsFreshBlock(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '\r') return false;
  const auto markerEnd = [&](size_t at) {
    return at >= line.size() || line[at] == ' ' || line[at] == '\t' || line[at] == '\r';
  };
  if ((line[0] == '-' || line[0] == '*' || line[0] == '+') && markerEnd(1)) return false;
  size_t d = 0;
  while (d < line.size() && d < 10 && line[d] >= '0' && line[d] <= '9') ++d;
  if (d > 0 && d < line.size() && (line[d] == '.' || line[d] == ')') && markerEnd(d + 1))
    return false;
  return line.find("]:") == std::string_view::npos && line.find("&#") == std::string_view::npos;
}

// What reaches across blocks anywhere in the text: escape sequences and link definitions.
bool joinsBlocks(std::string_view line) {
  if (line.find('\x1b') != std::string_view::npos) return true;
  const std::string_view c = textutil::fenceContent(line);
  return !c.empty() && c[0] == '[' && c.find("]:") != std::string_view::npos;
}

// Occurrences of needle in hay, counted up to cap (memmem: the kept text is long).
size_t countUpTo(std::string_view hay, std::string_view needle, size_t cap) {
  if (needle.empty()) return cap;
  size_t n = 0;
  for (const char* from = hay.data(); n < cap;) {
    const size_t left = static_cast<size_t>(hay.data() + hay.size() - from);
    const void* at = memmem(from, left, needle.data(), needle.size());
    if (at == nullptr) break;
    ++n;
    from = static_cast<const char*>(at) + 1;
  }
  return n;
}

}  // namespace

struct streamRenderer::state {
  std::shared_ptr<const renderer> r;
  int width = -1;
  std::string source;  // the text drawn in parts and kept
  std::string drawn;   // the drawings of those parts, joined by "\n"
  std::string plain;   // their plain text before the links were placed, joined by "\n"
  std::unordered_map<std::string, size_t> needles;  // link text + " " + URL -> links with it
  std::string pending;  // the text from the end of source to the end of the lines scanned
  bool prevBlank = false;
  bool whole = false;              // drawn whole every time
  size_t nextTry = 0;              // no part is tried before the text is this long
  std::vector<size_t> candidates;  // line starts after source where a part may end
  size_t served = 0;

  void reset() {
    source.clear();
    drawn.clear();
    plain.clear();
    needles.clear();
    pending.clear();
    prevBlank = false;
    whole = false;
    candidates.clear();
    nextTry = 0;
  }
  size_t scanned() const { return source.size() + pending.size(); }

  // Whether a later part's links would take an occurrence of their text in the kept parts:
  // drawing the whole text places each link at the first free occurrence.
  bool linksReachBack(const drawnPart& p) const {
    for (const auto& l : p.links) {
      const std::string needle = l.text + " " + l.url;
      auto it = needles.find(needle);
      const size_t own = it == needles.end() ? 0 : it->second;
      if (countUpTo(plain, needle, own + 1) > own) return true;
    }
    return false;
  }

  void keep(std::string_view text, size_t end, drawnPart&& p) {
    if (!source.empty()) {
      drawn += '\n';
      plain += '\n';
    }
    drawn += p.out;
    plain += p.plain;
    for (const auto& l : p.links) ++needles[l.text + " " + l.url];
    const size_t upTo = scanned();
    source.assign(text.substr(0, end));
    pending.assign(text.substr(end, upTo - end));
    std::erase_if(candidates, [&](size_t c) { return c <= end; });
  }
};

streamRenderer::streamRenderer() : s_(std::make_unique<state>()) {}
streamRenderer::~streamRenderer() = default;

size_t streamRenderer::settledBytes() const {
  return s_->served;
}

std::string streamRenderer::render(std::string_view text, int width, bool dark,
                                   const theme::ColorPalette& palette) {
  state& s = *s_;
  s.served = 0;
  if (text.empty()) return "";
  auto r = getRenderer(kRendererWidth, dark, palette);
  if (r != s.r || width != s.width || text.size() < s.scanned() ||
      text.compare(0, s.source.size(), s.source) != 0 ||
      text.compare(s.source.size(), s.pending.size(), s.pending) != 0) {
    s.reset();
    s.r = r;
    s.width = width;
  }
  // The lines not looked at yet, whole lines only: the last may still grow.
  const size_t lastNL = text.rfind('\n');
  if (!s.whole && lastNL != std::string_view::npos && lastNL + 1 > s.scanned()) {
    for (size_t p = s.scanned(); p <= lastNL;) {
      const size_t e = text.find('\n', p);
      const std::string_view line = text.substr(p, e - p);
      if (joinsBlocks(line)) {
        s.whole = true;
        break;
      }
      if (s.prevBlank && p > s.source.size() && startsFreshBlock(line)) s.candidates.push_back(p);
      s.prevBlank = isBlankLine(line);
      p = e + 1;
    }
    s.pending.assign(text.substr(s.source.size(), lastNL + 1 - s.source.size()));
  }
  // The line still growing may already be a link definition.
  if (!s.whole && joinsBlocks(text.substr(lastNL == std::string_view::npos ? 0 : lastNL + 1)))
    s.whole = true;
  if (s.whole) {
    s.source.clear();
    s.drawn.clear();
    return renderMarkdown(text, width, dark, palette);
  }
  // Keep the longest new part that nothing in it leaves open; a part that ends right after a
  // code block is open (its fence may still be missing), so the boundary before is tried too.
  // Something left open inside (a code span, a fence) keeps every longer part open too until
  // its end comes: such a part is tried again only once the text has grown by as much again.
  const size_t count = text.size() >= s.nextTry ? s.candidates.size() : 0;
  for (size_t k = 0; k < std::min<size_t>(2, count); ++k) {
    const size_t end = s.candidates[count - 1 - k];
    const std::string_view piece = text.substr(s.source.size(), end - s.source.size());
    if (piece.find_first_not_of(" \t\r\n") == std::string_view::npos) break;
    auto part = drawPart(piece, width, *r, true);
    if (!part) break;
    if (part->open) {
      s.nextTry = text.size() + std::max<size_t>(4096, piece.size());
      break;
    }
    if (part->lastBlockOpen || s.linksReachBack(*part)) continue;
    s.keep(text, end, std::move(*part));
    break;
  }
  const std::string_view tailText = text.substr(s.source.size());
  if (s.source.empty()) return renderMarkdown(text, width, dark, palette);
  std::string out;
  if (tailText.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    out = s.drawn;
  } else {
    auto tail = drawPart(tailText, width, *r, true);
    if (!tail || s.linksReachBack(*tail)) return renderMarkdown(text, width, dark, palette);
    out.reserve(s.drawn.size() + 1 + tail->out.size());
    out += s.drawn;
    out += '\n';
    out += tail->out;
  }
  trimTrailingLineFeeds(out);
  s.served = s.source.size();
  return out;
}

}  // namespace lumect::tui::markdown
