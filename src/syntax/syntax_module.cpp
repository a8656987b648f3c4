// The syntax module: splits code into categorised tokens with the KF5 syntax-highlighting
// library. It is a module that the colouring code loads on first use, so Qt and the library
// stay out of the program's start and out of its link line. Plain C entry points, so the loader
// needs no C++ symbol names.
//
// The library runs without a display and without a Qt event loop: it needs neither a
// QCoreApplication nor a platform plugin, only QtCore and the definitions compiled into it.
#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QString>
#include <QtGlobal>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "syntax/syntax_module.h"

namespace {

namespace K = KSyntaxHighlighting;

// A category that stands for "operator or punctuation, decided per character": the library has
// one default style for both.
constexpr int kOperatorOrPunctuation = -1;

// The names the program passes (file-extension languages and the usual fence names) and the
// library's definition for each; none for plain text.
const std::map<std::string_view, const char*>& aliases() {
  static const std::map<std::string_view, const char*> table = {
      {"bash", "Bash"},
      {"c", "C"},
      {"c++", "C++"},
      {"cc", "C++"},
      {"console", "Bash"},
      {"cpp", "C++"},
      {"css", "CSS"},
      {"cxx", "C++"},
      {"diff", "Diff"},
      {"docker", "Dockerfile"},
      {"dockerfile", "Dockerfile"},
      {"go", "Go"},
      {"golang", "Go"},
      {"h", "C"},
      {"hpp", "C++"},
      {"html", "HTML"},
      {"java", "Java"},
      {"javascript", "JavaScript"},
      {"js", "JavaScript"},
      {"json", "JSON"},
      {"jsx", "JavaScript React (JSX)"},
      {"kotlin", "Kotlin"},
      {"kt", "Kotlin"},
      {"lua", "Lua"},
      {"make", "Makefile"},
      {"makefile", "Makefile"},
      {"markdown", "Markdown"},
      {"md", "Markdown"},
      {"patch", "Diff"},
      {"plain", nullptr},
      {"plaintext", nullptr},
      {"py", "Python"},
      {"python", "Python"},
      {"python3", "Python"},
      {"rb", "Ruby"},
      {"ruby", "Ruby"},
      {"rs", "Rust"},
      {"rust", "Rust"},
      {"sh", "Bash"},
      {"shell", "Bash"},
      {"sql", "SQL"},
      {"swift", "Swift"},
      {"text", nullptr},
      {"toml", "TOML"},
      {"ts", "TypeScript"},
      {"tsx", "TypeScript React (TSX)"},
      {"txt", nullptr},
      {"typescript", "TypeScript"},
      {"yaml", "YAML"},
      {"yml", "YAML"},
      {"zsh", "Zsh"},
  };
  return table;
}

int categoryOfStyle(K::Theme::TextStyle style) {
  switch (style) {
    case K::Theme::Normal:
      return LUMECT_SYNTAX_Text;
    case K::Theme::Keyword:
      return LUMECT_SYNTAX_Keyword;
    case K::Theme::Function:
      return LUMECT_SYNTAX_NameFunction;
    case K::Theme::Variable:
      return LUMECT_SYNTAX_NameVariable;
    case K::Theme::ControlFlow:
      return LUMECT_SYNTAX_Keyword;
    case K::Theme::Operator:
      return kOperatorOrPunctuation;
    case K::Theme::BuiltIn:
      return LUMECT_SYNTAX_NameBuiltin;
    case K::Theme::Extension:
      return LUMECT_SYNTAX_NameBuiltinPseudo;
    case K::Theme::Preprocessor:
      return LUMECT_SYNTAX_CommentPreproc;
    case K::Theme::Attribute:
      return LUMECT_SYNTAX_NameAttribute;
    case K::Theme::Char:
      return LUMECT_SYNTAX_LiteralStringChar;
    case K::Theme::SpecialChar:
      return LUMECT_SYNTAX_LiteralStringEscape;
    case K::Theme::String:
      return LUMECT_SYNTAX_LiteralString;
    case K::Theme::VerbatimString:
      return LUMECT_SYNTAX_LiteralStringOther;
    case K::Theme::SpecialString:
      return LUMECT_SYNTAX_LiteralStringRegex;
    case K::Theme::Import:
      return LUMECT_SYNTAX_KeywordNamespace;
    case K::Theme::DataType:
      return LUMECT_SYNTAX_KeywordType;
    case K::Theme::DecVal:
      return LUMECT_SYNTAX_LiteralNumberInteger;
    case K::Theme::BaseN:
      return LUMECT_SYNTAX_LiteralNumberHex;
    case K::Theme::Float:
      return LUMECT_SYNTAX_LiteralNumberFloat;
    case K::Theme::Constant:
      return LUMECT_SYNTAX_NameConstant;
    case K::Theme::Comment:
      return LUMECT_SYNTAX_Comment;
    case K::Theme::Documentation:
      return LUMECT_SYNTAX_CommentSpecial;
    case K::Theme::Annotation:
      return LUMECT_SYNTAX_NameDecorator;
    case K::Theme::CommentVar:
      return LUMECT_SYNTAX_CommentSpecial;
    case K::Theme::RegionMarker:
      return LUMECT_SYNTAX_CommentSpecial;
    case K::Theme::Information:
      return LUMECT_SYNTAX_CommentSpecial;
    case K::Theme::Warning:
      return LUMECT_SYNTAX_CommentSpecial;
    case K::Theme::Alert:
      return LUMECT_SYNTAX_CommentSpecial;
    case K::Theme::Error:
      return LUMECT_SYNTAX_Error;
    case K::Theme::Others:
      return LUMECT_SYNTAX_Other;
  }
  return LUMECT_SYNTAX_Text;
}

enum class Kind { Code, Shell, Diff, Markdown, Data };

// The default style is too coarse in places; the definition's own item names say more.
int categoryOf(Kind kind, const K::Format& f) {
  const QString name = f.name();
  switch (kind) {
    case Kind::Diff:
      if (name.startsWith(QLatin1String("Added"))) return LUMECT_SYNTAX_GenericInserted;
      if (name.startsWith(QLatin1String("Removed"))) return LUMECT_SYNTAX_GenericDeleted;
      if (name == QLatin1String("Header") || name == QLatin1String("File"))
        return LUMECT_SYNTAX_GenericHeading;
      break;
    case Kind::Markdown:
      if (name == QLatin1String("Header H1")) return LUMECT_SYNTAX_GenericHeading;
      if (name.startsWith(QLatin1String("Header H"))) return LUMECT_SYNTAX_GenericSubheading;
      if (name.startsWith(QLatin1String("Emphasis"))) return LUMECT_SYNTAX_GenericEmph;
      if (name.startsWith(QLatin1String("Strong"))) return LUMECT_SYNTAX_GenericStrong;
      if (name == QLatin1String("Code") || name == QLatin1String("Fenced Code"))
        return LUMECT_SYNTAX_LiteralStringBacktick;
      if (name == QLatin1String("List")) return LUMECT_SYNTAX_Keyword;
      break;
    default:
      break;
  }
  if (name == QLatin1String("Key") || name.endsWith(QLatin1String("_String_Key")))
    return LUMECT_SYNTAX_NameTag;
  if (name.contains(QLatin1String("Separator")) || name.contains(QLatin1String("Seperator")))
    return LUMECT_SYNTAX_Punctuation;
  if (name.startsWith(QLatin1String("Prep. Lib"))) return LUMECT_SYNTAX_CommentPreprocFile;
  return categoryOfStyle(f.textStyle());
}

bool isPunctuation(char16_t c) {
  return c != 0 && c < 128 && std::strchr("()[]{},;:.", static_cast<char>(c)) != nullptr;
}
bool isOperatorChar(char16_t c) {
  return c < 128 && c != 0 && std::strchr("+-*/%=<>!&|^~?", static_cast<char>(c)) != nullptr;
}
bool isIdentStart(char16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdent(char16_t c) {
  return isIdentStart(c) || (c >= '0' && c <= '9');
}

// One line of text as UTF-16 for the library, with the byte offset (in the UTF-8 input) at
// which each UTF-16 unit's character starts. Decoded by hand so that an invalid byte stays one
// unit wide (U+FFFD) and the offsets keep matching the input.
struct Line {
  QString text;
  std::vector<size_t> start;  // one per unit, plus the end
};

void decodeLine(std::string_view bytes, size_t base, Line& out) {
  out.text.clear();
  out.start.clear();
  out.text.reserve(static_cast<int>(bytes.size()));
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  while (i < bytes.size()) {
    unsigned c = s[i];
    size_t n = 1;
    char32_t cp = 0xFFFD;
    if (c < 0x80) {
      cp = c;
    } else {
      size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      if (want > 0 && c < 0xF5 && i + want <= bytes.size()) {
        char32_t v = c & (want == 2 ? 0x1F : want == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (size_t k = 1; k < want; ++k) {
          if ((s[i + k] & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (s[i + k] & 0x3F);
        }
        const bool overlong = (want == 3 && v < 0x800) || (want == 4 && v < 0x10000);
        if (ok && !overlong && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          n = want;
        }
      }
    }
    if (cp >= 0x10000) {
      out.text.append(QChar(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10))));
      out.text.append(QChar(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))));
      out.start.push_back(base + i);
      out.start.push_back(base + i);
    } else {
      out.text.append(QChar(static_cast<char16_t>(cp)));
      out.start.push_back(base + i);
    }
    i += n;
  }
  out.start.push_back(base + bytes.size());
}

class Splitter : public K::AbstractHighlighter {
 public:
  void use(const K::Definition& d, Kind kind) {
    if (definition() != d) setDefinition(d);
    kind_ = kind;
  }

  // Appends the tokens of text to out, line by line; the line breaks go to the text category.
  void split(std::string_view text, std::vector<lumect_syntax_token>& out) {
    K::State state;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      const size_t end = nl == std::string_view::npos ? text.size() : nl;
      decodeLine(text.substr(pos, end - pos), pos, line_);
      cats_.assign(static_cast<size_t>(line_.text.size()), LUMECT_SYNTAX_Text);
      state = highlightLine(QStringView(line_.text), state);
      refine();
      for (size_t u = 0; u < cats_.size(); ++u) {
        push(out, cats_[u], line_.start[u], line_.start[u + 1]);
      }
      if (nl == std::string_view::npos) break;
      push(out, LUMECT_SYNTAX_Text, nl, nl + 1);
      pos = nl + 1;
    }
  }

 protected:
  void applyFormat(int offset, int length, const K::Format& format) override {
    if (length <= 0 || offset < 0) return;
    int cat = LUMECT_SYNTAX_Text;
    if (format.isValid()) {
      auto it = cache_.find(format.id());
      if (it == cache_.end()) it = cache_.emplace(format.id(), categoryOf(kind_, format)).first;
      cat = it->second;
    }
    if (cat == LUMECT_SYNTAX_GenericHeading && offset == 0 &&
        line_.text.startsWith(QLatin1String("@@")))
      cat = LUMECT_SYNTAX_GenericSubheading;
    const size_t end = std::min(cats_.size(), static_cast<size_t>(offset) + length);
    for (size_t u = static_cast<size_t>(offset); u < end; ++u) cats_[u] = cat;
  }

 private:
  static void push(std::vector<lumect_syntax_token>& out, int cat, size_t from, size_t to) {
    if (to <= from) return;
    if (!out.empty() && out.back().category == cat) {
      out.back().length = to - out.back().offset;
      return;
    }
    out.push_back({cat, from, to - from});
  }

  // Operators and punctuation share a style in the library; in code, names right before an
  // opening parenthesis are functions, and operator characters in plain text are operators.
  void refine() {
    const QChar* t = line_.text.constData();
    const size_t n = cats_.size();
    const bool code = kind_ == Kind::Code;
    for (size_t u = 0; u < n; ++u) {
      const char16_t c = t[u].unicode();
      int& cat = cats_[u];
      if (cat == kOperatorOrPunctuation) {
        cat = isPunctuation(c) ? LUMECT_SYNTAX_Punctuation : LUMECT_SYNTAX_Operator;
      } else if (code && cat == LUMECT_SYNTAX_Text) {
        if (isPunctuation(c)) {
          cat = LUMECT_SYNTAX_Punctuation;
        } else if (isOperatorChar(c)) {
          cat = LUMECT_SYNTAX_Operator;
        } else if (isIdentStart(c) && (u == 0 || !isIdent(t[u - 1].unicode()))) {
          size_t e = u;
          while (e < n && isIdent(t[e].unicode()) && cats_[e] == LUMECT_SYNTAX_Text) ++e;
          size_t k = e;
          while (k < n && t[k] == QLatin1Char(' ')) ++k;
          if (k < n && t[k] == QLatin1Char('(') && (e == n || !isIdent(t[e].unicode()))) {
            for (size_t j = u; j < e; ++j) cats_[j] = LUMECT_SYNTAX_NameFunction;
          }
          u = e - 1;
        }
      }
    }
  }

  Kind kind_ = Kind::Code;
  Line line_;
  std::vector<int> cats_;
  std::unordered_map<quint16, int> cache_;
};

void dropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

struct State {
  std::mutex mu;
  bool closed = false;
  bool atExit = false;
  K::Repository* repo = nullptr;
  Splitter* splitter = nullptr;
  std::map<std::string, K::Definition, std::less<>> found;
};

// Never destroyed: the program may still be colouring while it exits.
State& state() {
  static State* s = new State;
  return *s;
}

// Caller holds the lock.
void ensureRepository(State& s) {
  if (s.repo != nullptr) return;
  // Qt's own warnings would land on the terminal the full-screen interface draws on.
  qInstallMessageHandler(dropQtMessage);
  s.repo = new K::Repository;
  s.splitter = new Splitter;
}

Kind kindOf(const K::Definition& d) {
  const QString name = d.name();
  if (name == QLatin1String("Diff")) return Kind::Diff;
  if (name == QLatin1String("Markdown")) return Kind::Markdown;
  if (name == QLatin1String("Bash") || name == QLatin1String("Zsh")) return Kind::Shell;
  const QString section = d.section();
  if (section == QLatin1String("Sources") || section == QLatin1String("Scripts")) return Kind::Code;
  return Kind::Data;
}

// Caller holds the lock.
K::Definition lookup(State& s, std::string_view language) {
  std::string key(language);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = s.found.find(key); it != s.found.end()) return it->second;
  K::Definition d;
  if (auto a = aliases().find(key); a != aliases().end()) {
    d = s.repo->definitionForName(QString::fromLatin1(a->second));
  } else if (!key.empty()) {
    const QString want = QString::fromStdString(key);
    for (const auto& def : s.repo->definitions()) {
      if (def.name().compare(want, Qt::CaseInsensitive) == 0) {
        d = def;
        break;
      }
    }
    if (!d.isValid() && key.find_first_of("/*?[") == std::string::npos)
      d = s.repo->definitionForFileName(QStringLiteral("file.") + want);
  }
  // Remember misses too; the set of names a program passes is small.
  s.found.emplace(std::move(key), d);
  return d;
}

// At exit Qt's global data goes away while a warm-up may still be running on its thread: the
// first exit handler waits for the call in progress and turns every later one away. Registered
// after the first split, so that it runs before the destructors of what that split set up.
void closeAtExit() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.closed = true;
}

bool isPlainText(std::string_view language) {
  std::string key(language);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto a = aliases().find(key);
  return a != aliases().end() && a->second == nullptr;
}

int tokenizeLocked(State& s, std::string_view language, std::string_view text,
                   std::vector<lumect_syntax_token>& out) {
  if (s.closed) return LUMECT_SYNTAX_FAILED;
  if (isPlainText(language)) {
    if (!text.empty()) out.push_back({LUMECT_SYNTAX_Text, 0, text.size()});
    return LUMECT_SYNTAX_OK;
  }
  ensureRepository(s);
  const K::Definition d = lookup(s, language);
  if (!d.isValid()) return LUMECT_SYNTAX_NO_LANGUAGE;
  s.splitter->use(d, kindOf(d));
  s.splitter->split(text, out);
  if (!s.atExit) {
    s.atExit = true;
    std::atexit(closeAtExit);
  }
  return LUMECT_SYNTAX_OK;
}

}  // namespace

extern "C" {

int lumect_syntax_warm_up(void) {
  try {
    State& s = state();
    std::vector<lumect_syntax_token> scratch;
    // One line in each of the languages code blocks and tool calls show most, so their
    // definitions are loaded before the first one is drawn.
    static constexpr const char* kWarm[] = {"bash",       "cpp",        "python",  "go",
                                            "javascript", "typescript", "rust",    "json",
                                            "yaml",       "diff",       "markdown"};
    // One language at a time, so a colouring call waits for one definition at most.
    for (const char* lang : kWarm) {
      std::lock_guard lock(s.mu);
      if (s.closed) return LUMECT_SYNTAX_FAILED;
      scratch.clear();
      (void)tokenizeLocked(s, lang, "x = 1 # y", scratch);
    }
    return LUMECT_SYNTAX_OK;
  } catch (const std::exception&) {
    return LUMECT_SYNTAX_FAILED;
  }
}

int lumect_syntax_tokenize(const char* language, const char* text, size_t size,
                           lumect_syntax_token** tokens, size_t* count) {
  *tokens = nullptr;
  *count = 0;
  try {
    State& s = state();
    std::vector<lumect_syntax_token> out;
    {
      std::lock_guard lock(s.mu);
      const int rc = tokenizeLocked(s, language == nullptr ? "" : language,
                                    std::string_view(text == nullptr ? "" : text, size), out);
      if (rc != LUMECT_SYNTAX_OK) return rc;
    }
    if (out.empty()) return LUMECT_SYNTAX_OK;
    auto* buf = static_cast<lumect_syntax_token*>(std::malloc(out.size() * sizeof out[0]));
    if (buf == nullptr) return LUMECT_SYNTAX_FAILED;
    std::memcpy(buf, out.data(), out.size() * sizeof out[0]);
    *tokens = buf;
    *count = out.size();
    return LUMECT_SYNTAX_OK;
  } catch (const std::exception&) {
    return LUMECT_SYNTAX_FAILED;
  }
}

void lumect_syntax_free_tokens(lumect_syntax_token* tokens) {
  std::free(tokens);
}

}  // extern "C"
