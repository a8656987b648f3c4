#include "tui/markdown/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "tui/highlight/highlight.h"
#include "tui/markdown/math.h"
#include "tui/markdown/tables.h"
#include "tui/markdown/textutil.h"
#include "tui/theme/syntax_theme.h"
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
};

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
  if (!codeColor.empty()) s.code = codeColor;
  return s;
}

// "#RRGGBB" or "38;..." as an SGR foreground/background parameter text.
std::string colorParam(const std::string& c, bool background) {
  if (c.size() == 7 && c[0] == '#') {
    auto hex = [&](int i) { return std::to_string(std::stoi(c.substr(i, 2), nullptr, 16)); };
    return std::string(background ? "48" : "38") + ";2;" + hex(1) + ";" + hex(3) + ";" + hex(5);
  }
  return c;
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

std::string codeBlock(std::string_view code, std::string_view language, const styleSet& st) {
  auto tokens = highlight::Tokenize(language.empty() ? "text" : language, code);
  std::string out;
  if (!tokens) return std::string(code);
  for (auto& t : *tokens) {
    const highlight::CodeStyle* e = schemeEntry(st.codeScheme, t.category);
    std::string params;
    if (e) {
      if (e->Bold) params += "1;";
      if (e->Italic) params += "3;";
      if (!e->Color.empty()) params += colorParam(e->Color, false) + ";";
      if (!e->Background.empty()) params += colorParam(e->Background, true) + ";";
    }
    if (!params.empty()) params.pop_back();
    // Each line of a token is styled on its own so that line prefixes stay unstyled.
    size_t start = 0;
    while (start <= t.text.size()) {
      size_t nl = t.text.find('\n', start);
      std::string_view part = t.text.substr(start, nl == std::string_view::npos ? nl : nl - start);
      if (!part.empty())
        out += params.empty() ? std::string(part)
                              : sgr(params) + std::string(part) + std::string(kResetSeq);
      if (nl == std::string_view::npos) break;
      out += '\n';
      start = nl + 1;
    }
  }
  return out;
}

struct walker {
  const styleSet& st;

  std::string literal(cmark_node* n) {
    const char* l = cmark_node_get_literal(n);
    return l ? l : "";
  }

  std::string inlines(cmark_node* parent) {
    std::string out;
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n))
      out += inlineNode(n);
    return out;
  }

  std::string inlineNode(cmark_node* n) {
    std::string type = cmark_node_get_type_string(n);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
        return literal(n);
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        return "\n";
      case CMARK_NODE_CODE:
        return sgr(st.code) + literal(n) + "\x1b[39m";
      case CMARK_NODE_HTML_INLINE:
        return sgr(st.html) + literal(n) + "\x1b[39m";
      case CMARK_NODE_EMPH:
        return (st.emphItalic ? "\x1b[3m" : "") + st.emphPrefix + inlines(n) + st.emphPrefix +
               (st.emphItalic ? "\x1b[23m" : "");
      case CMARK_NODE_STRONG:
        return (st.strongBold ? "\x1b[1m" : "") + st.strongPrefix + inlines(n) + st.strongPrefix +
               (st.strongBold ? "\x1b[22m" : "");
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        std::string url = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
        std::string text = inlines(n);
        // An autolink shows its address once; the later steps link it like any bare URL.
        if (text == url || "mailto:" + text == url || "http://" + text == url) return text;
        std::string out = sgr(st.linkText) + (st.linkTextBold ? "\x1b[1m" : "") + text;
        if (url.empty()) return out + (st.linkTextBold ? "\x1b[22m" : "") + "\x1b[39m";
        // The text's style ends after the space, so that when the space and the address are
        // cut out later the end of the style stays.
        return out + " " + (st.linkTextBold ? "\x1b[22m" : "") + "\x1b[39m" + sgr(st.linkURL) +
               (st.linkUnderline ? "\x1b[4m" : "") + url + (st.linkUnderline ? "\x1b[24m" : "") +
               "\x1b[39m";
      }
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        return "[" + literal(n) + "]";
      default:
        break;
    }
    if (type == "strikethrough") return "\x1b[9m" + inlines(n) + "\x1b[29m";
    return inlines(n);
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
    std::string type = cmark_node_get_type_string(n);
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

// Parses and draws the markdown; nothing when the parser cannot be had.
std::optional<std::string> renderWith(const renderer& r, std::string_view text) {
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
  walker w{r.style};
  std::string out;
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

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// plainToAnsiPos for ascending counts, resuming where the last lookup stopped.
struct ansiCursor {
  std::string_view s;
  size_t i = 0, count = 0;
  size_t to(size_t n) {
    while (i < s.size()) {
      if (count == n) return i;
      if (s[i] == '\x1b') {
        i = textutil::escapeEnd(s, i);
      } else {
        auto c = static_cast<unsigned char>(s[i]);
        i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        ++count;
      }
    }
    i = std::min(i, s.size());
    return i;
  }
};

// The rune index of every byte position of s (and of its end).
std::vector<size_t> runeIndex(std::string_view s) {
  std::vector<size_t> idx(s.size() + 1);
  size_t n = 0;
  for (size_t b = 0; b < s.size(); ++b) {
    idx[b] = n;
    if ((static_cast<unsigned char>(s[b]) & 0xC0) != 0x80) ++n;
  }
  idx[s.size()] = n;
  return idx;
}

std::string linkifyMarkdownLinks(std::string_view styled, const std::vector<mdLink>& links) {
  if (links.empty()) return std::string(styled);
  std::string plain = plainText(styled);
  struct replacement {
    size_t textStartRunes, textEndRunes, urlEndRunes;
    std::string url;
  };
  std::vector<replacement> reps;
  std::set<size_t> claimed;
  auto runes = runeIndex(plain);
  for (auto& l : links) {
    std::string needle = l.text + " " + l.url;
    for (size_t at = plain.find(needle); at != std::string::npos; at = plain.find(needle, at + 1)) {
      size_t start = runes[at];
      if (claimed.count(start)) continue;
      claimed.insert(start);
      size_t te = start + runeCount(l.text);
      reps.push_back({start, te, te + 1 + runeCount(l.url), l.url});
      break;
    }
  }
  // Built in one pass over the styled text, in the order of the links.
  std::sort(reps.begin(), reps.end(), [](const replacement& a, const replacement& b) {
    return a.textStartRunes < b.textStartRunes;
  });
  ansiCursor cur{styled};
  std::string out;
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

// The plain text of styled text and, for each plain byte, whether it lies inside a hyperlink.
std::pair<std::string, std::vector<bool>> ansiPlainIndex(std::string_view s) {
  std::string plain;
  std::vector<bool> inLink;
  bool linked = false;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t m = s.find('m', i + 2);
      i = m == std::string_view::npos ? s.size() : m + 1;
    } else if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == ']') {
      size_t j = i + 2;
      while (j < s.size() && s[j] != '\a' &&
             !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\'))
        ++j;
      std::string_view seq = s.substr(i, j - i);
      if (seq.starts_with("\x1b]8;;")) linked = seq.size() > 5;
      i = j >= s.size() ? s.size() : j + (s[j] == '\a' ? 1 : 2);
    } else if (s[i] == '\x1b') {
      ++i;
    } else {
      plain += s[i];
      inLink.push_back(linked);
      ++i;
    }
  }
  return {plain, inLink};
}

struct match {
  size_t start, end;
};
std::vector<match> urlMatches(const std::string& plain) {
  std::vector<match> out;
  re2::StringPiece in(plain);
  re2::StringPiece m;
  while (re2::RE2::FindAndConsume(&in, urlPattern(), &m)) {
    size_t s = static_cast<size_t>(m.data() - plain.data());
    out.push_back({s, s + m.size()});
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
  std::string out(styled);
  for (size_t i = ms.size() - 1; i > 0; --i) {
    const match& a = ms[i - 1];
    const match& b = ms[i];
    std::string_view between = std::string_view(plain).substr(a.end, b.start - a.end);
    if (plain.compare(a.start, a.end - a.start, plain, b.start, b.end - b.start) != 0 ||
        between.find_first_not_of(" \t") != std::string_view::npos)
      continue;
    size_t from = plainToAnsiPos(out, runeCount(std::string_view(plain).substr(0, a.end)));
    size_t to = plainToAnsiPos(out, runeCount(std::string_view(plain).substr(0, b.end)));
    out.erase(from, to - from);
  }
  return out;
}

std::string colorizeURLs(std::string_view styled) {
  auto [plain, inLink] = ansiPlainIndex(styled);
  auto ms = urlMatches(plain);
  if (ms.empty()) return std::string(styled);
  auto runes = runeIndex(plain);
  ansiCursor cur{styled};
  std::string out;
  size_t prev = 0;
  for (const match& m : ms) {
    if (std::any_of(inLink.begin() + m.start, inLink.begin() + m.end, [](bool b) { return b; }))
      continue;
    std::string trimmed = trimURLTail(std::string_view(plain).substr(m.start, m.end - m.start));
    if (trimmed.empty()) continue;
    std::string target = trimmed.starts_with("http") ? trimmed : "https://" + trimmed;
    size_t s = cur.to(runes[m.start]);
    size_t e = cur.to(runes[m.start + trimmed.size()]);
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
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    for (bool changed = true; changed;) {
      changed = false;
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
        changed = true;
      }
      if (!line.empty() && line.back() == 'm') {
        size_t esc = line.rfind("\x1b[");
        if (esc != std::string::npos &&
            line.find_first_not_of("0123456789;", esc + 2) == line.size() - 1) {
          line.erase(esc);
          changed = true;
        }
      }
    }
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string ansiWordWrapLine(std::string_view line, int width, std::string_view indentIn) {
  std::string indent(indentIn);
  if (static_cast<int>(indent.size()) >= width) indent.clear();
  std::vector<std::string> lines;
  std::string cur;
  int curW = 0;
  size_t lastSpace = std::string::npos;
  size_t textStart = 0;  // where the line's own text begins (after a carried indent)
  for (size_t i = 0; i < line.size();) {
    size_t esc = ui::EscapeLength(line.substr(i));
    if (esc > 0) {
      cur.append(line.substr(i, esc));
      i += esc;
      continue;
    }
    size_t n = 1;
    auto c0 = static_cast<unsigned char>(line[i]);
    if (c0 >= 0xC0) n = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : 2;
    std::string_view ch = line.substr(i, n);
    int cw = ui::Width(ch);
    if (curW + cw > width && curW > 0) {
      bool onlyIndentBefore =
          lastSpace != std::string::npos &&
          ui::Strip(cur.substr(0, lastSpace)).find_first_not_of(' ') == std::string::npos;
      if (lastSpace == std::string::npos || onlyIndentBefore) {
        lines.push_back(cur);
        cur = indent;
        curW = ui::Width(indent);
      } else {
        std::string tail = cur.substr(lastSpace + 1);
        lines.push_back(cur.substr(0, lastSpace));
        cur = indent + tail;
        curW = ui::Width(indent) + ui::Width(tail);
      }
      lastSpace = std::string::npos;
      textStart = indent.size();
    }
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

namespace {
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

std::string ansiWordWrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::string plain = ui::Strip(line);
    if (ui::Width(plain) > width) {
      std::string indent(
          plain.size() - std::string_view(plain)
                             .substr(plain.find_first_not_of(' ') == std::string::npos
                                         ? plain.size()
                                         : plain.find_first_not_of(' '))
                             .size(),
          ' ');
      std::string first = ansiWordWrapLine(line, width, indent);
      std::string chosen = first;
      if (endsInShortWord(first)) {
        for (int w = width - 1; w >= width - 8 && w > 0; --w) {
          std::string again = ansiWordWrapLine(line, w, indent);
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

std::string renderMarkdown(std::string_view input, int width, bool dark,
                           const theme::ColorPalette& palette) {
  if (input.empty()) return "";
  std::string text = ui::Sanitize(input);
  auto [protectedText, spans] = protectMath(text);
  auto links = extractMarkdownLinks(protectedText);
  auto [withPlaceholders, blocks] = extractTables(protectedText);
  auto r = getRenderer(kRendererWidth, dark, palette);
  auto rendered = renderWith(*r, withPlaceholders);
  if (!rendered) return text;
  std::string out = linkifyMarkdownLinks(*rendered, links);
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
  out = ansiWordWrap(stripTrailingLineWhitespace(out), width);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace lumect::tui::markdown
