// The syntax module: splits code into categorised tokens with lexers of our own, one table per
// language (its keywords, types, built-ins, comment and string forms) driving a few scanners (code,
// shell, data, markup, style sheets, diffs, markdown, build files). It is a module that the
// colouring code loads on first use, and it needs nothing beyond the C++ runtime. Plain C entry
// points, so the loader needs no C++ symbol names.
//
// The scanners work on bytes: a byte that is not ASCII is text, so invalid UTF-8 passes through
// and the offsets always match the input.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "syntax/syntax_module.h"

namespace {

// Word lists, looked up by views of the text.
struct wordHash {
  using is_transparent = void;
  // Hashing through string_view gives a stored std::string and a view of the same characters the
  // same value. Together with is_transparent and std::equal_to<>, that lets contains() take a view
  // of the scanned text directly, with no std::string built for each word looked up.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using words = std::unordered_set<std::string, wordHash, std::equal_to<>>;

// Picks the scan method that scan::run() starts. A new value needs a case there as well as a table
// in buildTable() that uses it.
enum class Scanner { Code, Shell, Json, Yaml, Toml, Markup, Css, Diff, Markdown, Make, Docker };

// One language. A table is built once and shared by every call: one copy of each definition.
struct language {
  Scanner scanner = Scanner::Code;
  // Tried in order at the cursor, and the first that matches takes the rest of the line. The views
  // here and below point at string literals, so copying a language leaves them valid.
  std::vector<std::string_view> lineComments;
  // An empty blockOpen means the language has no block comments; blockComment() checks that first,
  // because an empty opener would match at every position.
  std::string_view blockOpen, blockClose;
  std::string_view strings = "\"'";   // the quote characters
  // Only consulted for a character already found in strings, so a quote listed here must be listed
  // there too.
  std::string_view multilineStrings;  // quotes whose strings may span lines
  bool tripleQuotes = false;          // Python's """ and '''
  bool charQuote = false;             // '...' holds one character (C family)
  bool preprocessor = false;          // # directives at a line's start
  // isKeyword() lowers the word from the text, not the list, so a table that sets this has to keep
  // its lists in lower case.
  bool caseInsensitive = false;       // keywords in any case (SQL)
  words keywords, types, builtins, constants, commands;
};

// Spelled out as ASCII ranges rather than isalpha(), so the answer doesn't change with the locale
// and bytes from 0x80 up don't count as letters.
bool isIdentStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdent(unsigned char c) {
  return isIdentStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isPunctuation(unsigned char c) {
  // strchr() also finds the terminating null of its string, so without the zero test a null byte
  // in the text would count as punctuation. isOperatorChar() guards against the same thing.
  return c != 0 && std::strchr("()[]{},;:.", c) != nullptr;
}
bool isOperatorChar(unsigned char c) {
  return c != 0 && std::strchr("+-*/%=<>!&|^~?@", c) != nullptr;
}

// Splits a list at spaces and copies each word, so the list itself may be a temporary. Doubled
// spaces yield empty pieces, which are dropped, and repeated words collapse in the set. The long
// lists are adjacent literals that the compiler joins, so each line but the last needs its
// trailing space: without it, the words on either side of the break would fuse into one.
words wordsOf(std::string_view list) {
  words w;
  for (size_t p = 0; p < list.size();) {
    const size_t e = list.find(' ', p);
    const size_t end = e == std::string_view::npos ? list.size() : e;
    if (end > p) w.emplace(list.substr(p, end - p));
    p = end + 1;
  }
  return w;
}

const char* const kCTypes =
    "int char short long float double void bool unsigned signed size_t ssize_t int8_t int16_t "
    "int32_t int64_t uint8_t uint16_t uint32_t uint64_t uintptr_t intptr_t ptrdiff_t wchar_t FILE";
const char* const kCKeywords =
    "if else for while do switch case default break continue return goto struct union enum "
    "typedef sizeof static extern const volatile register inline restrict auto";
const char* const kShellKeywords =
    "if then else elif fi for while until do done case esac in function select time return "
    "break continue local declare readonly typeset";
const char* const kShellBuiltins =
    "echo printf read cd pwd export unset source alias unalias eval exec exit set shift test "
    "trap type ulimit umask wait kill jobs bg fg let getopts hash command builtin true false";
// Programs run from the shell: coloured as calls.
const char* const kShellCommands =
    "ls grep egrep fgrep sed awk cat cp mv rm rmdir mkdir chmod chown find xargs sort uniq head "
    "tail wc tr cut curl wget git make go npm npx node yarn python python3 pip pip3 docker "
    "kubectl tar gzip gunzip zip unzip ssh scp rsync sudo apt apt-get which touch ln diff less "
    "more tee env date sleep ps top du df mount basename dirname realpath readlink cmake ninja "
    "cargo rustc gcc g++ clang clang++ java javac mvn gradle ruby gem bundle perl php";

using table = std::unordered_map<std::string_view, language>;

// Fills in C-style comments and the four word lists and leaves everything else at the defaults of
// language: both quotes open single-line strings, with no directives and no character literals.
// Callers change what differs after the call.
language cFamily(std::string_view keywords, std::string_view types, std::string_view builtins,
                 std::string_view constants) {
  language l;
  l.lineComments = {"//"};
  l.blockOpen = "/*";
  l.blockClose = "*/";
  l.keywords = wordsOf(keywords);
  l.types = wordsOf(types);
  l.builtins = wordsOf(builtins);
  l.constants = wordsOf(constants);
  return l;
}

table buildTable() {
  table t;
  {
    language c =
        cFamily(kCKeywords, kCTypes, "printf malloc free memcpy strlen", "NULL true false");
    c.preprocessor = true;
    c.charQuote = true;
    t["c"] = c;
  }
  {
    // The two joined std::string lists are temporaries that live until this statement ends. That
    // is long enough, since cFamily() copies the words out through wordsOf().
    language cpp = cFamily(
        std::string(kCKeywords) +
            " class namespace template typename public private protected virtual override final "
            "new delete this operator friend using try catch throw noexcept constexpr consteval "
            "constinit explicit mutable static_cast dynamic_cast reinterpret_cast const_cast "
            "decltype co_await co_return co_yield concept requires import module export",
        std::string(kCTypes) +
            " string string_view vector map set unordered_map unordered_set array optional "
            "variant unique_ptr shared_ptr weak_ptr pair tuple nullptr_t char8_t char16_t char32_t",
        "std cout cerr endl move forward make_unique make_shared", "nullptr true false NULL");
    cpp.preprocessor = true;
    cpp.charQuote = true;
    t["cpp"] = cpp;
  }
  {
    language go = cFamily(
        "break case chan const continue default defer else fallthrough for func go goto if "
        "import interface map package range return select struct switch type var",
        "bool byte complex64 complex128 error float32 float64 int int8 int16 int32 int64 rune "
        "string uint uint8 uint16 uint32 uint64 uintptr any",
        "append cap close complex copy delete imag len make new panic print println real recover "
        "min max clear",
        "true false nil iota");
    go.strings = "\"'`";
    // Only the backtick may cross lines; a " or ' left open still ends at its line's end. code()
    // also turns escapes off for backticks, so a backslash in one is plain content.
    go.multilineStrings = "`";
    t["go"] = go;
  }
  {
    language js = cFamily(
        "break case catch class const continue debugger default delete do else export extends "
        "finally for function if import in instanceof let new return super switch this throw try "
        "typeof var void while with yield async await of static get set from as",
        "", "console window document JSON Math Object Array Promise require module",
        "true false null undefined NaN Infinity");
    js.strings = "\"'`";
    js.multilineStrings = "`";
    t["javascript"] = js;
    // Starts as a copy of the JavaScript table, so the quotes, built-ins and constants carry over
    // and a later change to js above reaches TypeScript as well. The words added below go into the
    // copy only.
    language ts = js;
    for (std::string_view k : {"interface", "type", "enum", "implements", "namespace", "declare",
                               "abstract", "readonly", "private", "public", "protected", "keyof"})
      ts.keywords.emplace(k);
    ts.types = wordsOf("number string boolean any unknown never void object bigint symbol");
    t["typescript"] = ts;
  }
  {
    language rs = cFamily(
        "as async await break const continue crate dyn else enum extern fn for if impl in let "
        "loop match mod move mut pub ref return self Self static struct super trait type unsafe "
        "use where while",
        "i8 i16 i32 i64 i128 isize u8 u16 u32 u64 u128 usize f32 f64 bool char str String Vec "
        "Option Result Box",
        "println print eprintln format vec panic assert assert_eq Some None Ok Err", "true false");
    // With ' left out, the mark of a lifetime such as 'a is plain text. If it were listed, it
    // would open a string running to the next ' or the end of the line.
    rs.strings = "\"";
    t["rust"] = rs;
  }
  {
    language java = cFamily(
        "abstract assert break case catch class const continue default do else enum extends "
        "final finally for goto if implements import instanceof interface native new package "
        "private protected public return static strictfp super switch synchronized this throw "
        "throws transient try volatile while var record yield",
        "boolean byte char double float int long short void String Integer Long Object List Map",
        "System", "true false null");
    java.charQuote = true;
    t["java"] = java;
    t["kotlin"] = cFamily(
        "as break class continue do else for fun if in interface is object package return super "
        "this throw try typealias val var when while import private public protected internal "
        "override open data sealed companion suspend",
        "Int Long Short Byte Double Float Boolean Char String Unit Any List Map Array",
        "println print listOf mapOf setOf", "true false null");
    t["swift"] = cFamily(
        "associatedtype class deinit enum extension fileprivate func import init inout internal "
        "let open operator private protocol public static struct subscript typealias var break "
        "case continue default defer do else fallthrough for guard if in repeat return switch "
        "where while as catch is rethrows throw throws try async await self Self",
        "Int Int8 Int16 Int32 Int64 UInt Double Float Bool String Character Array Dictionary Set "
        "Optional Void",
        "print", "true false nil");
    t["csharp"] = cFamily(
        "abstract as base break case catch checked class const continue default delegate do else "
        "enum event explicit extern finally fixed for foreach goto if implicit in interface "
        "internal is lock namespace new operator out override params private protected public "
        "readonly ref return sealed sizeof stackalloc static struct switch this throw try typeof "
        "unchecked unsafe using virtual volatile while var async await",
        "bool byte char decimal double float int long object sbyte short string uint ulong ushort "
        "void",
        "Console", "true false null");
    t["php"] = cFamily(
        "abstract and as break case catch class clone const continue declare default do echo else "
        "elseif empty extends final finally fn for foreach function global if implements include "
        "instanceof interface isset list match namespace new or print private protected public "
        "require return static switch throw trait try unset use var while yield",
        "int float string bool array object mixed void", "", "true false null TRUE FALSE NULL");
    // Has to come after the assignment above, which replaces the whole entry and its comment
    // forms.
    t["php"].lineComments = {"//", "#"};
    t["scala"] = cFamily(
        "abstract case catch class def do else extends final finally for if implicit import lazy "
        "match new object override package private protected return sealed super this throw trait "
        "try type val var while with yield given using enum then",
        "Int Long Double Float Boolean Char String Unit Any List Map Option", "println",
        "true false null");
    t["dart"] = cFamily(
        "abstract as async await break case catch class const continue default do else enum export "
        "extends factory final finally for if implements import in is late library new required "
        "return static super switch this throw try var void while with yield",
        "int double num bool String List Map Set dynamic Future", "print", "true false null");
  }
  {
    language py;
    py.lineComments = {"#"};
    // code() tests for triple quotes before the single quote characters, so the default strings
    // can stay as they are.
    py.tripleQuotes = true;
    py.keywords = wordsOf(
        "and as assert async await break class continue def del elif else except finally for "
        "from global if import in is lambda nonlocal not or pass raise return try while with "
        "yield match case");
    py.builtins = wordsOf(
        "abs all any bin bool bytes callable chr dict dir divmod enumerate filter float format "
        "frozenset getattr hasattr hash hex id input int isinstance issubclass iter len list map "
        "max min next object oct open ord pow print property range repr reversed round set "
        "setattr slice sorted staticmethod str sum super tuple type vars zip self cls");
    py.constants = wordsOf("True False None");
    t["python"] = py;
  }
  {
    language rb;
    rb.lineComments = {"#"};
    rb.keywords = wordsOf(
        "alias and begin break case class def defined do else elsif end ensure for if in module "
        "next not or redo rescue retry return self super then undef unless until when while "
        "yield require require_relative include extend attr_accessor attr_reader attr_writer");
    rb.builtins = wordsOf("puts print p raise lambda proc loop");
    rb.constants = wordsOf("true false nil");
    t["ruby"] = rb;
  }
  {
    language lua;
    lua.lineComments = {"--"};
    // Begins with the line comment mark "--". That works because code() tries blockComment()
    // before lineComment(); the other way round, "--[[" would end at its first line.
    lua.blockOpen = "--[[";
    lua.blockClose = "]]";
    lua.keywords = wordsOf(
        "and break do else elseif end for function goto if in local not or repeat return then "
        "until while");
    lua.builtins = wordsOf("print pairs ipairs require type tostring tonumber table string math");
    lua.constants = wordsOf("true false nil");
    t["lua"] = lua;
  }
  {
    language perl;
    perl.lineComments = {"#"};
    perl.keywords = wordsOf(
        "my our local sub if elsif else unless while until for foreach do last next redo return "
        "use require package and or not");
    perl.builtins = wordsOf("print printf open close die warn push pop shift split join");
    t["perl"] = perl;
    language r;
    r.lineComments = {"#"};
    r.keywords = wordsOf("if else for while repeat function return break next in library");
    r.constants = wordsOf("TRUE FALSE NULL NA Inf NaN");
    r.builtins = wordsOf("c list print paste cat length data.frame");
    t["r"] = r;
    language hs;
    hs.lineComments = {"--"};
    hs.blockOpen = "{-";
    hs.blockClose = "-}";
    hs.keywords = wordsOf(
        "case class data default deriving do else if import in infix infixl infixr instance let "
        "module newtype of then type where");
    hs.types = wordsOf("Int Integer Double Float Bool Char String Maybe Either IO");
    hs.constants = wordsOf("True False Nothing Just");
    t["haskell"] = hs;
  }
  {
    language sql;
    sql.lineComments = {"--"};
    sql.blockOpen = "/*";
    sql.blockClose = "*/";
    sql.strings = "'\"";
    // The lists below are in lower case for this: SELECT misses the exact lookup, is lowered to
    // select and then found.
    sql.caseInsensitive = true;
    sql.keywords = wordsOf(
        "select from where and or not insert into values update set delete create table drop "
        "alter add index view join inner left right outer full on as group by order having limit "
        "offset union all distinct case when then else end is null in exists between like "
        "primary key foreign references default unique check constraint begin commit rollback "
        "transaction with returning asc desc if");
    sql.types = wordsOf(
        "int integer bigint smallint text varchar char boolean bool date timestamp real float "
        "double numeric decimal blob serial json jsonb uuid");
    sql.builtins = wordsOf("count sum avg min max coalesce now lower upper length substr cast");
    sql.constants = wordsOf("true false");
    t["sql"] = sql;
  }
  {
    language sh;
    sh.scanner = Scanner::Shell;
    sh.lineComments = {"#"};
    sh.keywords = wordsOf(kShellKeywords);
    sh.builtins = wordsOf(kShellBuiltins);
    sh.commands = wordsOf(kShellCommands);
    t["bash"] = sh;
    // Copies the shell table, so both languages share the word lists and differ only in how the
    // case of a word is treated.
    language ps = sh;
    ps.caseInsensitive = true;
    t["powershell"] = ps;
  }
  {
    language json;
    json.scanner = Scanner::Json;
    json.constants = wordsOf("true false null");
    t["json"] = json;
    language yaml;
    yaml.scanner = Scanner::Yaml;
    // value() looks these up exactly, with no lowering, which is why both true and True are
    // listed. The ~ works as a word because value() gathers it along with identifier characters.
    yaml.constants = wordsOf("true false null yes no on off True False Null ~");
    t["yaml"] = yaml;
    language toml;
    toml.scanner = Scanner::Toml;
    toml.lineComments = {"#"};
    toml.constants = wordsOf("true false");
    t["toml"] = toml;
    language ini = toml;
    // The same scanner as TOML serves both; the ";" listed here is what makes value() treat a
    // semicolon as the start of a comment.
    ini.lineComments = {"#", ";"};
    t["ini"] = ini;
  }
  {
    language html;
    html.scanner = Scanner::Markup;
    t["html"] = html;
    t["xml"] = html;
    language css;
    css.scanner = Scanner::Css;
    css.blockOpen = "/*";
    css.blockClose = "*/";
    t["css"] = css;
    language diff;
    diff.scanner = Scanner::Diff;
    t["diff"] = diff;
    language md;
    md.scanner = Scanner::Markdown;
    t["markdown"] = md;
    language make;
    make.scanner = Scanner::Make;
    make.lineComments = {"#"};
    make.builtins = wordsOf(kShellBuiltins);
    make.commands = wordsOf(kShellCommands);
    t["makefile"] = make;
    language docker;
    docker.scanner = Scanner::Docker;
    docker.lineComments = {"#"};
    // Upper case, because docker() raises the first word of a line before the lookup. Later words
    // on the line go through shellUntil(), which compares them as written, so AS is a keyword
    // there but as is not.
    docker.keywords = wordsOf(
        "FROM RUN CMD LABEL MAINTAINER EXPOSE ENV ADD COPY ENTRYPOINT VOLUME USER WORKDIR ARG "
        "ONBUILD STOPSIGNAL HEALTHCHECK SHELL AS");
    docker.builtins = wordsOf(kShellBuiltins);
    docker.commands = wordsOf(kShellCommands);
    t["dockerfile"] = docker;
  }
  return t;
}

// The names the program passes (file-extension languages and the usual fence names) and the
// table each stands for; empty for plain text.
const std::unordered_map<std::string_view, std::string_view>& aliases() {
  // Built on the first call. Keys are in lower case because tokenize() lowers the name before
  // looking it up, and each non-empty value must be a key that buildTable() fills. A name missing
  // here is reported as an unknown language, which differs from a name mapped to plain text.
  static const std::unordered_map<std::string_view, std::string_view> a = {
      {"bash", "bash"},
      {"c", "c"},
      {"c++", "cpp"},
      {"cc", "cpp"},
      {"console", "bash"},
      {"cpp", "cpp"},
      {"cs", "csharp"},
      {"csharp", "csharp"},
      {"css", "css"},
      {"cxx", "cpp"},
      {"dart", "dart"},
      {"diff", "diff"},
      {"docker", "dockerfile"},
      {"dockerfile", "dockerfile"},
      {"go", "go"},
      {"golang", "go"},
      {"h", "c"},
      {"haskell", "haskell"},
      {"hpp", "cpp"},
      {"hs", "haskell"},
      {"htm", "html"},
      {"html", "html"},
      {"ini", "ini"},
      {"java", "java"},
      {"javascript", "javascript"},
      {"js", "javascript"},
      {"json", "json"},
      {"jsonc", "json"},
      {"jsx", "javascript"},
      {"kotlin", "kotlin"},
      {"kt", "kotlin"},
      {"lua", "lua"},
      {"make", "makefile"},
      {"makefile", "makefile"},
      {"markdown", "markdown"},
      {"md", "markdown"},
      {"mjs", "javascript"},
      {"patch", "diff"},
      {"perl", "perl"},
      {"php", "php"},
      {"pl", "perl"},
      {"plain", ""},
      {"plaintext", ""},
      {"powershell", "powershell"},
      {"ps1", "powershell"},
      {"py", "python"},
      {"python", "python"},
      {"python3", "python"},
      {"r", "r"},
      {"rb", "ruby"},
      {"ruby", "ruby"},
      {"rs", "rust"},
      {"rust", "rust"},
      {"scala", "scala"},
      {"sh", "bash"},
      {"shell", "bash"},
      {"sql", "sql"},
      {"svg", "xml"},
      {"swift", "swift"},
      {"text", ""},
      {"toml", "toml"},
      {"ts", "typescript"},
      {"tsx", "typescript"},
      {"txt", ""},
      {"typescript", "typescript"},
      {"xml", "xml"},
      {"yaml", "yaml"},
      {"yml", "yaml"},
      {"zsh", "bash"},
  };
  return a;
}

// The tokens of one split: neighbours of one category are merged.
class tokens {
 public:
  // Keeps a reference, so the vector must outlive this object. push() may extend the last element
  // already in it, so the caller should pass an empty vector.
  explicit tokens(std::vector<lumect_syntax_token>& out) : out_(out) {}
  // Empty ranges are dropped, so scanners can push a part that may be empty without testing it. A
  // range that starts where the last token ended and has the same category extends that token.
  // This is what lets the scanners push single bytes: three spaces pushed as Text at 4, 5 and 6
  // become one token with offset 4 and length 3. Calls must come in text order for the merge to
  // work.
  void push(int cat, size_t from, size_t to) {
    if (to <= from) return;
    if (!out_.empty() && out_.back().category == cat &&
        out_.back().offset + out_.back().length == from) {
      out_.back().length = to - out_.back().offset;
      return;
    }
    out_.push_back({cat, from, to - from});
  }

 private:
  std::vector<lumect_syntax_token>& out_;
};

std::string lower(std::string_view s) {
  std::string l(s);
  // The cast to unsigned char is needed because tolower() is undefined for negative values, which
  // is what bytes from 0x80 up are where char is signed.
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

// The scanners. Each walks the text from pos, pushing tokens that cover every byte.
struct scan {
  // The table, the text and the token sink are all borrowed and must outlive the scan.
  const language& lang;
  std::string_view s;
  tokens& out;
  // The cursor shared by all methods. Each one starts reading here, pushes what it takes and
  // leaves i just past it, so every path through a loop has to advance i or the scan would hang.
  // The line-based scanners may leave it at s.size() + 1 after a last line without a newline,
  // which only ends their loops.
  size_t i = 0;

  // substr() cuts short near the end of the text, so a partial match there compares unequal. It
  // throws if i is past s.size(), so callers test the cursor first.
  bool at(std::string_view w) const { return s.substr(i, w.size()) == w; }
  // Gives the position of the newline itself, not the one after it, or s.size() on the last line.
  size_t lineEnd(size_t from) const {
    const size_t e = s.find('\n', from);
    return e == std::string_view::npos ? s.size() : e;
  }
  // True when only blanks separate the cursor from the start of its line, so an indented directive
  // counts too.
  bool lineStart() const {
    size_t k = i;
    while (k > 0 && (s[k - 1] == ' ' || s[k - 1] == '\t')) --k;
    return k == 0 || s[k - 1] == '\n';
  }

  // A number: decimal, hex, octal or binary, with a fraction, an exponent and a suffix (units
  // in style sheets, type suffixes in code).
  void number() {
    // The prefix decides the category first. 0x1F is hex and 0b10 is binary, but 0b without a
    // binary digit after it falls through to the decimal branch, where the b is picked up as a
    // suffix.
    const size_t from = i;
    int cat = LUMECT_SYNTAX_LiteralNumberInteger;
    if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      cat = LUMECT_SYNTAX_LiteralNumberHex;
      i += 2;
      while (i < s.size() && (std::isxdigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    } else if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'b' || s[i + 1] == 'B') &&
               i + 2 < s.size() && (s[i + 2] == '0' || s[i + 2] == '1')) {
      cat = LUMECT_SYNTAX_LiteralNumberBin;
      i += 2;
      while (i < s.size() && (s[i] == '0' || s[i] == '1' || s[i] == '_')) ++i;
    } else {
      while (i < s.size() && (isDigit(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      // The dot belongs to the number only when a digit follows. 3.14 is one Float, while in 1..10
      // the 1 stays an Integer and the dots are left to the caller. There need be no digit before
      // the dot, which is how css() gets .5 read as a Float.
      if (i + 1 < s.size() && s[i] == '.' && isDigit(static_cast<unsigned char>(s[i + 1]))) {
        cat = LUMECT_SYNTAX_LiteralNumberFloat;
        ++i;
        while (i < s.size() && isDigit(static_cast<unsigned char>(s[i]))) ++i;
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // Looks ahead with k and moves i only once a digit is confirmed. 2e-3 becomes a Float,
        // while in 1em the e is followed by m, so i stays put and em is taken as the suffix.
        size_t k = i + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && isDigit(static_cast<unsigned char>(s[k]))) {
          cat = LUMECT_SYNTAX_LiteralNumberFloat;
          i = k;
          while (i < s.size() && isDigit(static_cast<unsigned char>(s[i]))) ++i;
        }
      }
    }
    while (i < s.size() && (isIdent(static_cast<unsigned char>(s[i])) || s[i] == '%')) ++i;
    // The suffix loop above doesn't touch the category, so 10px stays an Integer and 1.5f a Float,
    // each pushed as one token with its suffix.
    out.push(cat, from, i);
  }

  // A quoted string from s[i]; escapes apart. Ends at the closing quote, or at the line's end
  // for a quote that does not span lines.
  void quoted(std::string_view close, bool multiline, bool escapes, int cat) {
    // close serves as the opening quote too, so the cursor must stand on it when this is called.
    // from marks the start of the piece not yet pushed. With escapes on, "a\nb" written with a
    // backslash and an n comes out as three tokens: "a, then the two-byte escape, then b". An
    // unclosed multiline string runs to the end of the text.
    size_t from = i;
    i += close.size();
    while (i < s.size()) {
      if (s.substr(i, close.size()) == close) {
        i += close.size();
        break;
      }
      // Leaves the newline for the caller. The line scanners rely on this: a single-line string
      // can't carry the cursor past the line end they work to.
      if (s[i] == '\n' && !multiline) break;
      // An escape is exactly two bytes. A backslash right before a newline is left out, so a
      // single-line string still ends at that newline, and a backslash as the last byte is left
      // out so i can't pass the end of the text.
      if (escapes && s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
        out.push(cat, from, i);
        out.push(LUMECT_SYNTAX_LiteralStringEscape, i, i + 2);
        i += 2;
        from = i;
        continue;
      }
      ++i;
    }
    out.push(cat, from, i);
  }

  // Returns true once it has consumed a comment, so callers can use it as a condition. The newline
  // stays unread, and on false the cursor hasn't moved.
  bool lineComment() {
    for (std::string_view c : lang.lineComments) {
      if (!at(c)) continue;
      const size_t e = lineEnd(i);
      out.push(LUMECT_SYNTAX_CommentSingle, i, e);
      i = e;
      return true;
    }
    return false;
  }

  bool blockComment() {
    if (lang.blockOpen.empty() || !at(lang.blockOpen)) return false;
    size_t e = s.find(lang.blockClose, i + lang.blockOpen.size());
    e = e == std::string_view::npos ? s.size() : e + lang.blockClose.size();
    out.push(LUMECT_SYNTAX_CommentMultiline, i, e);
    i = e;
    return true;
  }

  // The exact lookup goes first, so the lowered copy is built only for case-insensitive languages
  // and only when the word wasn't found as written.
  bool isKeyword(const words& w, std::string_view word) const {
    if (w.contains(word)) return true;
    return lang.caseInsensitive && w.contains(lower(word));
  }

  // A word: keyword, type, built-in, constant, or a name that is a function when a "(" follows.
  void word(bool callsAreFunctions) {
    // Must be called on an identifier start, or nothing is consumed. The order of the lookups
    // settles words that are in two lists: TypeScript has void among the keywords it copies from
    // JavaScript and among its types, and it comes out as Keyword.
    const size_t from = i;
    while (i < s.size() && isIdent(static_cast<unsigned char>(s[i]))) ++i;
    const std::string_view w = s.substr(from, i - from);
    int cat = LUMECT_SYNTAX_Text;
    if (isKeyword(lang.constants, w)) {
      cat = LUMECT_SYNTAX_KeywordConstant;
    } else if (isKeyword(lang.keywords, w)) {
      cat = LUMECT_SYNTAX_Keyword;
    } else if (isKeyword(lang.types, w)) {
      cat = LUMECT_SYNTAX_KeywordType;
    } else if (isKeyword(lang.builtins, w)) {
      cat = LUMECT_SYNTAX_NameBuiltin;
    } else if (callsAreFunctions) {
      // Only spaces may stand between the name and its parenthesis, so "f (x)" is a call but a
      // parenthesis on the next line doesn't count. Words found in a list above keep their
      // category: if (x) remains a keyword.
      size_t k = i;
      while (k < s.size() && s[k] == ' ') ++k;
      if (k < s.size() && s[k] == '(') cat = LUMECT_SYNTAX_NameFunction;
    }
    out.push(cat, from, i);
  }

  void code() {
    // The order of the tests matters. Comments come before operators, or // would be two
    // operators; triple quotes come before single ones; and words are taken whole, so the 1 in x1
    // doesn't reach the number test.
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (lang.preprocessor && c == '#' && lineStart()) {
        preprocessorLine();
        continue;
      }
      if (blockComment() || lineComment()) continue;
      if (lang.tripleQuotes && (at("\"\"\"") || at("'''"))) {
        // The quotes found are passed as the closer, so a """ string can contain ''' and the other
        // way round. Handled one quote at a time, """ would read as an empty string followed by a
        // new opening quote.
        quoted(s.substr(i, 3), true, true, LUMECT_SYNTAX_LiteralStringDoc);
        continue;
      }
      if (lang.strings.find(static_cast<char>(c)) != std::string_view::npos) {
        // Decides whether a newline ends this string; for Go and JavaScript that makes only the
        // backtick run on.
        const bool multi = lang.multilineStrings.find(static_cast<char>(c)) != std::string::npos;
        const int cat = lang.charQuote && c == '\'' ? LUMECT_SYNTAX_LiteralStringChar
                        : c == '`'                  ? LUMECT_SYNTAX_LiteralStringBacktick
                                                    : LUMECT_SYNTAX_LiteralString;
        quoted(s.substr(i, 1), multi, c != '`', cat);
        continue;
      }
      if (isDigit(c)) {
        number();
        continue;
      }
      if (isIdentStart(c)) {
        word(true);
        continue;
      }
      if (isPunctuation(c)) {
        out.push(LUMECT_SYNTAX_Punctuation, i, i + 1);
      } else if (isOperatorChar(c)) {
        out.push(LUMECT_SYNTAX_Operator, i, i + 1);
      } else {
        // Blanks, newlines and non-ASCII bytes all land here one at a time. tokens::push() joins
        // them again, so the bytes of a multi-byte UTF-8 character end up in the same token.
        out.push(LUMECT_SYNTAX_Text, i, i + 1);
      }
      ++i;
    }
  }

  // "#include <file>" and the other directives, continued lines included.
  void preprocessorLine() {
    // The loop below extends the directive over each line that ends in a backslash, so a macro
    // spread over three lines is handled in a single call. Its e > i test keeps the look at s[e -
    // 1] inside the directive.
    size_t e = lineEnd(i);
    while (e > i && e < s.size() && s[e - 1] == '\\') e = lineEnd(e + 1);
    const std::string_view line = s.substr(i, e - i);
    // Starts after the # and steps over blanks and then the directive's name, so k is 8 for
    // "#include" and 10 for "#  include".
    size_t k = 1;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    while (k < line.size() && isIdent(static_cast<unsigned char>(line[k]))) ++k;
    out.push(LUMECT_SYNTAX_CommentPreproc, i, i + k);
    if (line.substr(1).find("include") != std::string_view::npos) {
      size_t f = k;
      while (f < line.size() && line[f] == ' ') ++f;
      out.push(LUMECT_SYNTAX_CommentPreproc, i + k, i + f);
      // Splits a trailing comment from the file name. For "#include <a.h> // x", k is 8, f is 9
      // and the comment is found at 15, so bytes 9 to 15 are the file part and the rest is a
      // comment. With no comment, fe is the line's length and the last push is empty.
      const size_t c = line.find("//", f);
      const size_t fe = c == std::string_view::npos ? line.size() : c;
      out.push(LUMECT_SYNTAX_CommentPreprocFile, i + f, i + fe);
      out.push(LUMECT_SYNTAX_CommentSingle, i + fe, e);
    } else {
      out.push(LUMECT_SYNTAX_CommentPreproc, i + k, e);
    }
    i = e;
  }

  // Shell: the first word of a command (at a line's start, after a pipe, ";", "&", "(" or a
  // keyword such as "then") is the command, coloured as a call unless it is a keyword or a
  // built-in; options ("-l", "--all") are attributes; "#" starts a comment only at a word's
  // start; "$name" and "${...}" are variables; single quotes take no escapes.
  // Shell to the end of the line at e; a quote that runs on over lines takes the scan with it,
  // and e becomes the end of the line where it closed.
  void shellLine(size_t& e) {
    // Only single-quoted and backtick strings can leave i past e, because doubleQuoted() stops at
    // the end it is given. The loop is needed because the rest of the line where such a string
    // closed may open another. Callers continue from e afterwards, so if it weren't moved along
    // they would scan and push the string's text a second time.
    shellUntil(e);
    while (i > e) {
      e = lineEnd(i);
      shellUntil(e);
    }
  }

  void shellUntil(size_t end) {
    // True while the next word stands where a command is expected. It starts true on every call,
    // so each recipe or instruction handed over by make() and docker() begins with a command.
    bool command = true;
    while (i < end) {
      const auto c = static_cast<unsigned char>(s[i]);
      // A # inside a word, as in a#b, is ordinary text; only one after a blank, a newline or a
      // semicolon, or at the very start, opens a comment.
      if (c == '#' &&
          (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t' || s[i - 1] == '\n' || s[i - 1] == ';')) {
        const size_t e = std::min(lineEnd(i), end);
        out.push(LUMECT_SYNTAX_CommentSingle, i, e);
        i = e;
        continue;
      }
      // Reached only when run() scans a whole shell text, since the ranges that shellLine() passes
      // stop before a newline.
      if (c == '\n') {
        // A line ending in a backslash goes on with the same command.
        command = command || i == 0 || s[i - 1] != '\\';
        out.push(LUMECT_SYNTAX_Text, i, i + 1);
        ++i;
        continue;
      }
      if (c == '"') {
        // A quoted string may itself be the command or its first argument. Either way the command
        // position is used up, so the words after it are plain.
        doubleQuoted(end);
        command = false;
        continue;
      }
      if (c == '\'') {
        quoted("'", true, false, LUMECT_SYNTAX_LiteralStringSingle);
        command = false;
        continue;
      }
      if (c == '`') {
        quoted("`", true, false, LUMECT_SYNTAX_LiteralStringBacktick);
        command = false;
        continue;
      }
      if (c == '$') {
        const size_t from = i++;
        // Braces and parentheses are taken as one variable token up to the first closing
        // character, which also covers Makefile references such as $(CC). If none comes before
        // end, the token stops at end. Otherwise a name or a special parameter such as $@ or $?
        // follows, and a lone $ is a token of one byte.
        if (i < end && (s[i] == '{' || s[i] == '(')) {
          const char close = s[i] == '{' ? '}' : ')';
          const size_t e = s.find(close, i);
          i = e == std::string_view::npos || e >= end ? end : e + 1;
        } else {
          while (i < end && (isIdent(static_cast<unsigned char>(s[i])) || s[i] == '@' ||
                             s[i] == '?' || s[i] == '#' || s[i] == '*'))
            ++i;
        }
        out.push(LUMECT_SYNTAX_NameVariable, from, i);
        command = false;
        continue;
      }
      // The dash must start a word and be followed by a name character or another dash. A lone -
      // is therefore text, and the dash in apt-get has already been taken by the word branch
      // below.
      if (c == '-' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t') && i + 1 < end &&
          (isIdent(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '-')) {
        const size_t from = i;
        while (i < end && (isIdent(static_cast<unsigned char>(s[i])) || s[i] == '-')) ++i;
        out.push(LUMECT_SYNTAX_NameAttribute, from, i);
        command = false;
        continue;
      }
      // The look at the previous byte keeps the tail of something like 2x from counting as a new
      // word: the 2 is pushed as text and the x follows it as text.
      if (isIdentStart(c) && (i == 0 || !isIdent(static_cast<unsigned char>(s[i - 1])))) {
        const size_t from = i;
        // Wider than an identifier, so that names such as apt-get, g++ and build/run.sh stay in
        // one piece.
        while (i < end && (isIdent(static_cast<unsigned char>(s[i])) || s[i] == '-' ||
                           s[i] == '+' || s[i] == '.' || s[i] == '/'))
          ++i;
        std::string_view w = s.substr(from, i - from);
        int cat = LUMECT_SYNTAX_Text;
        if (i < end && s[i] == '=') {
          // "a=b" assigns: the name is a variable, and a command may follow.
          cat = LUMECT_SYNTAX_NameVariable;
        } else if (isKeyword(lang.keywords, w)) {
          // Keywords are recognised in any position, and most of them put the scan back to
          // expecting a command. In "if grep x; then echo y", grep and echo are both taken as
          // commands. In "for f in a b", neither for nor in expects one, so f, a and b remain
          // text.
          cat = LUMECT_SYNTAX_Keyword;
          // A name, a pattern or a word list follows these, not a command.
          command = w != "in" && w != "for" && w != "case" && w != "select" && w != "function" &&
                    w != "local" && w != "declare" && w != "readonly" && w != "typeset" &&
                    w != "return";
        } else if (command) {
          cat =
              isKeyword(lang.builtins, w) ? LUMECT_SYNTAX_NameBuiltin : LUMECT_SYNTAX_NameFunction;
          // The position is now used up: in "git push", git is coloured as a call and push is
          // plain text.
          command = false;
        }
        out.push(cat, from, i);
        continue;
      }
      if (c == '|' || c == '&' || c == ';') {
        out.push(LUMECT_SYNTAX_Operator, i, i + 1);
        // What follows a pipe, an ampersand or a semicolon is a new command, so in "ls | sort"
        // both words are coloured as calls.
        command = true;
      } else if (c == '>' || c == '<') {
        out.push(LUMECT_SYNTAX_Operator, i, i + 1);
      } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == '[' || c == ']') {
        out.push(LUMECT_SYNTAX_Punctuation, i, i + 1);
        // An opening parenthesis or brace starts a group of commands; the other brackets end the
        // wait for one.
        command = c == '(' || c == '{';
      } else {
        // Blanks leave the state alone, so an indented line still begins with its command. Other
        // bytes that get here, such as a digit or a slash, count as the start of a word and end
        // the wait.
        if (c != ' ' && c != '\t') command = false;
        out.push(LUMECT_SYNTAX_Text, i, i + 1);
      }
      ++i;
    }
  }

  // A shell string in double quotes: escapes and the variables it expands apart.
  void doubleQuoted(size_t end) {
    // Works like quoted(), but stays within end and also cuts out variables: "a $x b" gives "a
    // with its blank, then $x, then the rest with the closing quote. from is reset after each cut
    // so no byte is pushed twice.
    size_t from = i++;
    while (i < end && s[i] != '"') {
      if (s[i] == '\\' && i + 1 < end) {
        out.push(LUMECT_SYNTAX_LiteralStringDouble, from, i);
        out.push(LUMECT_SYNTAX_LiteralStringEscape, i, i + 2);
        i += 2;
        from = i;
        continue;
      }
      // Only $name and ${...} are cut out. A $ before anything else, such as a blank or a
      // parenthesis, stays part of the string.
      if (s[i] == '$' && i + 1 < end &&
          (isIdentStart(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '{')) {
        out.push(LUMECT_SYNTAX_LiteralStringDouble, from, i);
        const size_t v = i++;
        if (s[i] == '{') {
          const size_t close = s.find('}', i);
          i = close == std::string_view::npos || close >= end ? end : close + 1;
        } else {
          while (i < end && isIdent(static_cast<unsigned char>(s[i]))) ++i;
        }
        out.push(LUMECT_SYNTAX_NameVariable, v, i);
        from = i;
        continue;
      }
      ++i;
    }
    // Steps over the closing quote. If the string was still open at end, i equals end and there is
    // nothing to step over.
    if (i < end) ++i;
    out.push(LUMECT_SYNTAX_LiteralStringDouble, from, i);
  }

  // JSON: a string before ":" is a key.
  void json() {
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        quotedKeyOrValue(i);
        continue;
      }
      if (isDigit(c)) {
        number();
        continue;
      }
      if (isIdentStart(c)) {
        // False because JSON has no calls: a bare word is either one of the constants or text.
        word(false);
        continue;
      }
      // Strings were handled above, so the // inside a quoted address is not mistaken for a
      // comment.
      if (at("//")) {
        const size_t e = lineEnd(i);
        out.push(LUMECT_SYNTAX_CommentSingle, i, e);
        i = e;
        continue;
      }
      out.push(isPunctuation(c) ? LUMECT_SYNTAX_Punctuation : LUMECT_SYNTAX_Text, i, i + 1);
      ++i;
    }
  }

  // Finds the end of the string without moving the cursor, then looks past blanks for a colon. A
  // key is pushed whole, escapes included. A value is scanned again by quoted(), which starts from
  // i, so from has to equal i on entry.
  void quotedKeyOrValue(size_t from) {
    size_t e = from + 1;
    while (e < s.size() && s[e] != '"' && s[e] != '\n') e += s[e] == '\\' ? 2 : 1;
    // Skipping an escape moves two bytes and may step past the end of the text, so e is brought
    // back to s.size(). The closing quote is included when there is one.
    e = std::min(s.size(), e < s.size() && s[e] == '"' ? e + 1 : e);
    size_t k = e;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    if (k < s.size() && s[k] == ':') {
      out.push(LUMECT_SYNTAX_NameTag, from, e);
      i = e;
    } else {
      quoted("\"", false, true, LUMECT_SYNTAX_LiteralStringDouble);
    }
  }

  // A scalar of YAML or TOML: a quoted string, a number, a constant or plain text, to end.
  void value(size_t end) {
    // end must be the end of the current line. The strings and numbers read here stop at a
    // newline, so the cursor can't overrun it, and the caller pushes the newline itself.
    while (i < end) {
      const auto c = static_cast<unsigned char>(s[i]);
      // Wanting a blank before the # keeps one inside a word, as in a#b, from cutting the value
      // short.
      if (c == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
        out.push(LUMECT_SYNTAX_CommentSingle, i, end);
        i = end;
        return;
      }
      // Tells INI from TOML, which share a scanner: only a table that lists ";" treats it as a
      // comment. Unlike #, it needs no blank before it.
      if (lang.scanner == Scanner::Toml && c == ';' &&
          std::find(lang.lineComments.begin(), lang.lineComments.end(), ";") !=
              lang.lineComments.end()) {
        out.push(LUMECT_SYNTAX_CommentSingle, i, end);
        i = end;
        return;
      }
      if (c == '"') {
        quoted("\"", false, true, LUMECT_SYNTAX_LiteralStringDouble);
        continue;
      }
      if (c == '\'') {
        quoted("'", false, false, LUMECT_SYNTAX_LiteralStringSingle);
        continue;
      }
      if ((isDigit(c) || c == '-' || c == '+') &&
          (i == 0 || !isIdent(static_cast<unsigned char>(s[i - 1])))) {
        // k is the position after an optional sign. For -5 the sign is pushed as an operator and
        // number() reads the 5; for 5 the operator range is empty and vanishes. A sign with no
        // digit after it falls through and becomes text.
        const size_t k = i + (c == '-' || c == '+' ? 1 : 0);
        if (k < end && isDigit(static_cast<unsigned char>(s[k]))) {
          out.push(LUMECT_SYNTAX_Operator, i, k);
          i = k;
          number();
          continue;
        }
      }
      if (isIdentStart(c) || c == '~') {
        const size_t from = i;
        while (i < end && (isIdent(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
        const std::string_view w = s.substr(from, i - from);
        // The word is gathered whole before the lookup, so nullable isn't split into a constant
        // and a rest.
        out.push(lang.constants.contains(w) ? LUMECT_SYNTAX_KeywordConstant : LUMECT_SYNTAX_Text,
                 from, i);
        continue;
      }
      int cat = LUMECT_SYNTAX_Text;
      if (c == '[' || c == ']' || c == '{' || c == '}' || c == ',') cat = LUMECT_SYNTAX_Punctuation;
      if (c == '=') cat = LUMECT_SYNTAX_Operator;
      out.push(cat, i, i + 1);
      ++i;
    }
  }

  // Takes each line from left to right: indentation, document marker, list dashes, key, and then
  // value() for whatever is left. Each step moves the cursor, so the next one starts where it
  // stopped, and a step that finds nothing leaves the rest untouched.
  void yaml() {
    while (i < s.size()) {
      const size_t e = lineEnd(i);
      size_t k = i;
      while (k < e && (s[k] == ' ' || s[k] == '\t')) ++k;
      out.push(LUMECT_SYNTAX_Text, i, k);
      i = k;
      if (s.substr(i, e - i).starts_with("---") || s.substr(i, e - i).starts_with("...")) {
        out.push(LUMECT_SYNTAX_Punctuation, i, i + 3);
        i += 3;
      }
      // Loops because list entries can nest on one line, as in "- - a". The blank after the dash
      // is required, so -5 is left for value() to read as a number.
      while (i + 1 < e && s[i] == '-' && s[i + 1] == ' ') {
        out.push(LUMECT_SYNTAX_Punctuation, i, i + 1);
        out.push(LUMECT_SYNTAX_Text, i + 1, i + 2);
        i += 2;
      }
      // A key: text up to ": " or ":" at the line's end, outside quotes and comments.
      if (i < e && s[i] != '#') {
        size_t colon = std::string_view::npos;
        const char q = s[i] == '"' || s[i] == '\'' ? s[i] : 0;
        // For a quoted key the search begins at its closing quote, so in "a: b": 1 the colon
        // inside the quotes is passed over. If the quote doesn't close on this line, the search
        // begins at the cursor as usual.
        size_t j = q ? s.find(q, i + 1) : i;
        if (j == std::string_view::npos || j >= e) j = i;
        for (size_t m = j; m < e; ++m) {
          if (s[m] == '#' && m > i && s[m - 1] == ' ') break;
          if (s[m] == ':' && (m + 1 == e || s[m + 1] == ' ' || s[m + 1] == '\t')) {
            colon = m;
            break;
          }
        }
        if (colon != std::string_view::npos) {
          out.push(LUMECT_SYNTAX_NameTag, i, colon);
          out.push(LUMECT_SYNTAX_Punctuation, colon, colon + 1);
          i = colon + 1;
        }
      }
      value(e);
      if (e < s.size()) out.push(LUMECT_SYNTAX_Text, e, e + 1);
      // Steps over the newline pushed above. On a last line without one, i lands one past the end,
      // and the loop stops.
      i = e + 1;
    }
  }

  void toml() {
    while (i < s.size()) {
      const size_t e = lineEnd(i);
      size_t k = i;
      while (k < e && (s[k] == ' ' || s[k] == '\t')) ++k;
      out.push(LUMECT_SYNTAX_Text, i, k);
      i = k;
      if (i < e && s[i] == '[') {
        // A table header: the name between the brackets.
        size_t close = s.find(']', i);
        // A bracket found only on a later line doesn't count, so an unclosed header takes the rest
        // of its own line.
        if (close == std::string_view::npos || close > e) close = e;
        // Skips every opening bracket, so [[a.b]] gives the punctuation [[, the name a.b and the
        // punctuation ]].
        size_t open = i;
        while (open < close && s[open] == '[') ++open;
        out.push(LUMECT_SYNTAX_Punctuation, i, open);
        out.push(LUMECT_SYNTAX_NameTag, open, close);
        i = close;
        while (i < e && s[i] == ']') {
          out.push(LUMECT_SYNTAX_Punctuation, i, i + 1);
          ++i;
        }
      } else if (i < e && !lineComment()) {
        const size_t eq = s.find('=', i);
        if (eq != std::string_view::npos && eq < e) {
          size_t ke = eq;
          while (ke > i && (s[ke - 1] == ' ' || s[ke - 1] == '\t')) --ke;
          out.push(LUMECT_SYNTAX_NameTag, i, ke);
          out.push(LUMECT_SYNTAX_Text, ke, eq);
          out.push(LUMECT_SYNTAX_Operator, eq, eq + 1);
          i = eq + 1;
        }
      }
      value(e);
      if (e < s.size()) out.push(LUMECT_SYNTAX_Text, e, e + 1);
      i = e + 1;
    }
  }

  // HTML and XML: comments, tags with their attributes, entities, text between.
  void markup() {
    while (i < s.size()) {
      if (at("<!--")) {
        // The search starts after the four bytes of the opener, so its own dashes can't be part of
        // the closer. An unclosed comment takes the rest of the text.
        size_t e = s.find("-->", i + 4);
        e = e == std::string_view::npos ? s.size() : e + 3;
        out.push(LUMECT_SYNTAX_CommentMultiline, i, e);
        i = e;
        continue;
      }
      // What follows the < decides whether it opens a tag, so the one in "a < b" stays text.
      if (s[i] == '<' && i + 1 < s.size() &&
          (isIdentStart(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/' ||
           s[i + 1] == '!' || s[i + 1] == '?')) {
        const size_t from = i++;
        while (i < s.size() && (s[i] == '/' || s[i] == '!' || s[i] == '?')) ++i;
        while (i < s.size() && (isIdent(static_cast<unsigned char>(s[i])) || s[i] == '-' ||
                                s[i] == ':' || s[i] == '.'))
          ++i;
        out.push(LUMECT_SYNTAX_NameTag, from, i);
        while (i < s.size() && s[i] != '>') {
          const auto c = static_cast<unsigned char>(s[i]);
          if (c == '"' || c == '\'') {
            // Taking the value whole keeps a > inside quotes from ending the tag. Escapes are off,
            // since a backslash means nothing special in an attribute, and the value may span
            // lines.
            quoted(s.substr(i, 1), true, false, LUMECT_SYNTAX_LiteralString);
          } else if (isIdentStart(c)) {
            const size_t a = i;
            while (i < s.size() &&
                   (isIdent(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == ':'))
              ++i;
            out.push(LUMECT_SYNTAX_NameAttribute, a, i);
          } else if (c == '=') {
            out.push(LUMECT_SYNTAX_Operator, i, i + 1);
            ++i;
          } else if (c == '/' || c == '?') {
            // Has the tag's category, so in <br/> the slash and the closing > merge into one
            // token.
            out.push(LUMECT_SYNTAX_NameTag, i, i + 1);
            ++i;
          } else {
            out.push(LUMECT_SYNTAX_Text, i, i + 1);
            ++i;
          }
        }
        // False when the text ended inside the tag; there is then no > to push.
        if (i < s.size()) {
          out.push(LUMECT_SYNTAX_NameTag, i, i + 1);
          ++i;
        }
        continue;
      }
      if (s[i] == '&') {
        const size_t semi = s.find(';', i);
        // The limit keeps a lone & from claiming everything up to some distant semicolon. &amp;
        // has a distance of 4 and passes; with nothing within 10 bytes, the & is pushed as text.
        if (semi != std::string_view::npos && semi - i <= 10) {
          out.push(LUMECT_SYNTAX_LiteralStringEscape, i, semi + 1);
          i = semi + 1;
          continue;
        }
      }
      out.push(LUMECT_SYNTAX_Text, i, i + 1);
      ++i;
    }
  }

  // Style sheets: selectors, properties before ":" inside braces, values, at-rules.
  void css() {
    // The number of open braces. At 0, names are read as selectors; above 0, they are read as
    // properties and values.
    int depth = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (blockComment()) continue;
      if (c == '"' || c == '\'') {
        quoted(s.substr(i, 1), false, true, LUMECT_SYNTAX_LiteralString);
        continue;
      }
      if (c == '{' || c == '}') {
        // A stray closing brace leaves the depth at 0, so the selectors after it are still
        // recognised.
        depth += c == '{' ? 1 : (depth > 0 ? -1 : 0);
        out.push(LUMECT_SYNTAX_Punctuation, i, i + 1);
        ++i;
        continue;
      }
      if (c == '@') {
        const size_t from = i++;
        while (i < s.size() && (isIdent(static_cast<unsigned char>(s[i])) || s[i] == '-')) ++i;
        out.push(LUMECT_SYNTAX_Keyword, from, i);
        continue;
      }
      // Inside braces a # begins a colour such as #fff. At depth 0 it is left for the name branch
      // below, where #top is a selector.
      if (c == '#' && depth > 0) {
        const size_t from = i++;
        while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
        out.push(LUMECT_SYNTAX_LiteralNumberHex, from, i);
        continue;
      }
      if (isDigit(c) ||
          (c == '.' && i + 1 < s.size() && isDigit(static_cast<unsigned char>(s[i + 1])))) {
        // Also called with the cursor on a dot. number() then finds no leading digits and takes
        // the fraction, so .5em is a single Float.
        number();
        continue;
      }
      if (isIdentStart(c) || c == '-' || ((c == '.' || c == '#') && depth == 0)) {
        const size_t from = i++;
        while (i < s.size() && (isIdent(static_cast<unsigned char>(s[i])) || s[i] == '-')) ++i;
        // At depth 0, .btn becomes a class, while a and #top are tags. Inside braces, the next
        // byte after any spaces decides: in "color: red", color has a colon after it and is a
        // property, and red is text.
        int cat = LUMECT_SYNTAX_NameTag;
        if (depth > 0) {
          size_t k = i;
          while (k < s.size() && s[k] == ' ') ++k;
          cat = k < s.size() && s[k] == ':' ? LUMECT_SYNTAX_NameProperty : LUMECT_SYNTAX_Text;
        } else if (c == '.') {
          cat = LUMECT_SYNTAX_NameClass;
        }
        out.push(cat, from, i);
        continue;
      }
      out.push(isPunctuation(c) ? LUMECT_SYNTAX_Punctuation : LUMECT_SYNTAX_Text, i, i + 1);
      ++i;
    }
  }

  void diff() {
    while (i < s.size()) {
      const size_t e = lineEnd(i);
      const std::string_view line = s.substr(i, e - i);
      int cat = LUMECT_SYNTAX_Text;
      // The file headers come before the single + and -, because they begin with the same
      // characters and would otherwise be coloured as inserted or deleted lines.
      if (line.starts_with("+++") || line.starts_with("---") || line.starts_with("diff ") ||
          line.starts_with("index ")) {
        cat = LUMECT_SYNTAX_GenericHeading;
      } else if (line.starts_with("@@")) {
        cat = LUMECT_SYNTAX_GenericSubheading;
      } else if (line.starts_with("+") || line.starts_with(">")) {
        cat = LUMECT_SYNTAX_GenericInserted;
      } else if (line.starts_with("-") || line.starts_with("<")) {
        cat = LUMECT_SYNTAX_GenericDeleted;
      }
      out.push(cat, i, e);
      // Pushing the newline as text also keeps neighbouring lines of one category from merging, so
      // two added lines in a row stay two tokens.
      if (e < s.size()) out.push(LUMECT_SYNTAX_Text, e, e + 1);
      i = e + 1;
    }
  }

  // Markdown: headings, fenced code, list markers, code spans, strong and emphasis.
  void markdown() {
    // Empty outside a fenced block; inside one, it holds the three characters that opened it and
    // carries over from line to line. While it is set, lines are pushed whole and no other markup
    // is looked for.
    std::string_view fence;
    while (i < s.size()) {
      const size_t e = lineEnd(i);
      const std::string_view line = s.substr(i, e - i);
      size_t k = 0;
      while (k < line.size() && k < 3 && line[k] == ' ') ++k;
      const std::string_view body = line.substr(k);
      if (!fence.empty() || body.starts_with("```") || body.starts_with("~~~")) {
        if (fence.empty()) {
          fence = body.substr(0, 3);
        } else if (body.starts_with(fence)) {
          fence = {};
        }
        out.push(LUMECT_SYNTAX_LiteralStringBacktick, i, e);
      } else if (body.starts_with("#")) {
        size_t h = 0;
        while (h < body.size() && body[h] == '#') ++h;
        out.push(h == 1 ? LUMECT_SYNTAX_GenericHeading : LUMECT_SYNTAX_GenericSubheading, i, e);
      } else {
        size_t j = i;
        if ((body.starts_with("- ") || body.starts_with("* ") || body.starts_with("+ ")) ||
            (!body.empty() && isDigit(static_cast<unsigned char>(body[0])))) {
          // Measures the list marker. For "12. item" m counts 2 digits, then the dot makes it 3,
          // and the blank at index 3 confirms it. For "- x" m is 0 and is set to 1 for the dash.
          // In "3.5 kg" the byte after the dot is 5, so there is no marker and the whole line goes
          // to inlines().
          size_t m = 0;
          while (m < body.size() && isDigit(static_cast<unsigned char>(body[m]))) ++m;
          if (m > 0 && m < body.size() && (body[m] == '.' || body[m] == ')')) ++m;
          if (m == 0) m = 1;
          if (m < body.size() && body[m] == ' ') {
            out.push(LUMECT_SYNTAX_Text, i, i + k);
            out.push(LUMECT_SYNTAX_Keyword, i + k, i + k + m);
            j = i + k + m;
          }
        } else if (body.starts_with(">")) {
          out.push(LUMECT_SYNTAX_Text, i, i + k);
          out.push(LUMECT_SYNTAX_Comment, i + k, i + k + 1);
          j = i + k + 1;
        }
        // j is past any marker already pushed, or still at the line's start, so indentation that
        // hasn't been pushed yet is covered here.
        inlines(j, e);
      }
      if (e < s.size()) out.push(LUMECT_SYNTAX_Text, e, e + 1);
      i = e + 1;
    }
  }

  // Each form needs its closer before end, so markup doesn't run on into the next line; without a
  // closer, the opening character is text. Code spans come first, so a * inside one is not
  // emphasis, and the doubled marks come before the single ones they begin with.
  void inlines(size_t from, size_t end) {
    size_t p = from;
    while (p < end) {
      if (s[p] == '`') {
        const size_t close = s.find('`', p + 1);
        if (close != std::string_view::npos && close < end) {
          out.push(LUMECT_SYNTAX_LiteralStringBacktick, p, close + 1);
          p = close + 1;
          continue;
        }
      }
      if (s.substr(p, 2) == "**" || s.substr(p, 2) == "__") {
        const size_t close = s.find(s.substr(p, 2), p + 2);
        if (close != std::string_view::npos && close < end) {
          out.push(LUMECT_SYNTAX_GenericStrong, p, close + 2);
          p = close + 2;
          continue;
        }
      }
      // The mark must open a word: something other than a space after it, and a space or the start
      // of the range before it. That leaves snake_case and 2 * 3 as text. The closer must also be
      // more than one byte away, so there is no empty emphasis.
      if ((s[p] == '*' || s[p] == '_') && p + 1 < end && s[p + 1] != ' ' &&
          (p == from || s[p - 1] == ' ')) {
        const size_t close = s.find(s[p], p + 1);
        if (close != std::string_view::npos && close < end && close > p + 1) {
          out.push(LUMECT_SYNTAX_GenericEmph, p, close + 1);
          p = close + 1;
          continue;
        }
      }
      out.push(LUMECT_SYNTAX_Text, p, p + 1);
      ++p;
    }
  }

  // Makefiles: comments, targets before ":", variables and their references, recipes.
  void make() {
    while (i < s.size()) {
      // Not const, because shellLine() moves it when a quoted string in the line runs on over
      // further lines. The loop then resumes from the new end.
      size_t e = lineEnd(i);
      const std::string_view line = s.substr(i, e - i);
      if (line.starts_with("\t")) {
        shellLine(e);
      } else if (!lineComment()) {
        const size_t colon = line.find(':');
        const size_t eq = line.find('=');
        // Tells an assignment from a rule by where the = stands: before the first colon, or right
        // after it as in :=. In "CC := gcc" the colon is at 3 and the = at 4, so it assigns. In
        // "all: A=1" they are at 3 and 6, so all is a target.
        if (eq != std::string_view::npos && (colon == std::string_view::npos || eq < colon + 2)) {
          // Walks back over the operator's other characters and blanks to the end of the name. For
          // "CC := gcc" ne goes from 4 to 2, so CC is the variable and the operator token covers
          // the blank and the :=.
          size_t ne = eq;
          while (ne > 0 && std::strchr(" :?+!", line[ne - 1]) != nullptr) --ne;
          out.push(LUMECT_SYNTAX_NameVariable, i, i + ne);
          out.push(LUMECT_SYNTAX_Operator, i + ne, i + eq + 1);
          // eq counts from the start of the line, and the pushes above add it to i, so i may only
          // move after them.
          i += eq + 1;
          shellLine(e);
        } else if (colon != std::string_view::npos && !line.starts_with(" ")) {
          out.push(LUMECT_SYNTAX_NameFunction, i, i + colon);
          out.push(LUMECT_SYNTAX_Punctuation, i + colon, i + colon + 1);
          i += colon + 1;
          shellLine(e);
        } else {
          shellLine(e);
        }
      }
      i = e;
      if (i < s.size()) {
        out.push(LUMECT_SYNTAX_Text, i, i + 1);
        ++i;
      }
    }
  }

  // Dockerfiles: the instruction of each line, then shell.
  void docker() {
    while (i < s.size()) {
      size_t e = lineEnd(i);
      size_t k = i;
      while (k < e && (s[k] == ' ' || s[k] == '\t')) ++k;
      out.push(LUMECT_SYNTAX_Text, i, k);
      i = k;
      if (!lineComment()) {
        size_t w = i;
        while (w < e && isIdent(static_cast<unsigned char>(s[w]))) ++w;
        // Raised for the lookup only, so from and FROM are both accepted while the token still
        // covers the text as written.
        std::string upper(s.substr(i, w - i));
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // If the first word isn't an instruction, as on a continued line, the cursor stays before
        // it and shellLine() scans the word as part of the command.
        if (w > i && lang.keywords.contains(upper)) {
          out.push(LUMECT_SYNTAX_Keyword, i, w);
          i = w;
        }
        shellLine(e);
      }
      i = e;
      if (i < s.size()) {
        out.push(LUMECT_SYNTAX_Text, i, i + 1);
        ++i;
      }
    }
  }

  void run() {
    switch (lang.scanner) {
      case Scanner::Code:
        code();
        break;
      case Scanner::Shell:
        // Runs over the whole text in one go rather than line by line, so the command state
        // carries across lines joined by a backslash.
        shellUntil(s.size());
        break;
      case Scanner::Json:
        json();
        break;
      case Scanner::Yaml:
        yaml();
        break;
      case Scanner::Toml:
        toml();
        break;
      case Scanner::Markup:
        markup();
        break;
      case Scanner::Css:
        css();
        break;
      case Scanner::Diff:
        diff();
        break;
      case Scanner::Markdown:
        markdown();
        break;
      case Scanner::Make:
        make();
        break;
      case Scanner::Docker:
        docker();
        break;
    }
  }
};

const table& languages() {
  // The first call builds the tables, and initialising a local static is thread-safe. If
  // buildTable() throws, the static stays uninitialised and the next call tries again. Callers
  // hold references into the table, so it must not change once built.
  static const table* t = new table(buildTable());  // never destroyed: colouring may outlive exit
  return *t;
}

// Resolves the name to a table in two steps, first the alias and then the language, and runs one
// scan over the text. It may throw when memory runs out; the C entry points catch that.
int tokenize(std::string_view name, std::string_view text, std::vector<lumect_syntax_token>& out) {
  const std::string key = lower(name);
  const auto a = aliases().find(key);
  if (a == aliases().end()) return LUMECT_SYNTAX_NO_LANGUAGE;
  if (a->second.empty()) {
    // An empty text gives no token, so callers never see one of length zero.
    if (!text.empty()) out.push_back({LUMECT_SYNTAX_Text, 0, text.size()});
    return LUMECT_SYNTAX_OK;
  }
  const auto l = languages().find(a->second);
  // Covers an alias that names a table buildTable() doesn't fill.
  if (l == languages().end()) return LUMECT_SYNTAX_NO_LANGUAGE;
  tokens t(out);
  scan sc{l->second, text, t};
  sc.run();
  return LUMECT_SYNTAX_OK;
}

}  // namespace

extern "C" {

// Builds the language tables ahead of time, so the first split doesn't have to. Calling it again
// costs next to nothing, and skipping it is fine, since tokenize() builds them when needed.
int lumect_syntax_warm_up(void) {
  try {
    (void)languages();
    return LUMECT_SYNTAX_OK;
  } catch (const std::exception&) {
    return LUMECT_SYNTAX_FAILED;
  }
}

// The two outputs are cleared before anything can fail, so on any code other than OK the caller
// sees a null pointer and a zero count. An OK with a null pointer is also possible and means there
// were no tokens. Offsets and lengths are in bytes of text.
int lumect_syntax_tokenize(const char* language, const char* text, size_t size,
                           lumect_syntax_token** tokens, size_t* count) {
  *tokens = nullptr;
  *count = 0;
  try {
    std::vector<lumect_syntax_token> out;
    // A guess of one token per four bytes, to save regrowing; the vector still grows if there are
    // more.
    out.reserve(size / 4 + 4);
    const int rc = tokenize(language == nullptr ? "" : language,
                            std::string_view(text == nullptr ? "" : text, size), out);
    if (rc != LUMECT_SYNTAX_OK) return rc;
    if (out.empty()) return LUMECT_SYNTAX_OK;
    // The result is copied into a malloc() block because the vector is freed on return and C code
    // needs a plain pointer. The caller owns the block and hands it back through
    // lumect_syntax_free_tokens().
    auto* buf = static_cast<lumect_syntax_token*>(std::malloc(out.size() * sizeof out[0]));
    if (buf == nullptr) return LUMECT_SYNTAX_FAILED;
    std::memcpy(buf, out.data(), out.size() * sizeof out[0]);
    *tokens = buf;
    *count = out.size();
    return LUMECT_SYNTAX_OK;
  } catch (const std::exception&) {
    // Exceptions must not leave a C entry point, so running out of memory during the scan is
    // turned into a return code here.
    return LUMECT_SYNTAX_FAILED;
  }
}

// Releases the block with the same runtime that allocated it, which a caller's own free() might
// not be. Null is accepted, because free() ignores it, so the result of an empty or failed split
// can be passed in unchecked.
void lumect_syntax_free_tokens(lumect_syntax_token* tokens) {
  std::free(tokens);
}

}  // extern "C"
