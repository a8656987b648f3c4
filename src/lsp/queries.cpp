/*
 * Turns positions and queries into language-server requests and the raw JSON answers into short
 * text. Each query function builds its parameters, sends them through the server, passes a failed
 * call's error back and hands a good answer to a formatter. The formatters decode the JSON into
 * small records, where a path rule applies drop entries whose file it refuses, and print one line
 * per entry with line numbers raised by one. Incoming and outgoing calls need two requests in
 * order, because the second carries the item obtained by the first.
 */
#include "lsp/queries.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "lsp/server.h"
#include "lsp/uri.h"

namespace lumect::lsp {
namespace {

// Shared by the prepare query and by both call queries, so that the same situation reads the same
// whichever of them met it.
constexpr std::string_view kNoCallItem = "No call hierarchy item found at this position";

// The answer's records; nullopt when it does not have that shape.
template <typename T>
std::optional<T> Decode(std::string_view answer) {
  // Parsing and conversion both end in nullopt, so a caller cannot tell malformed JSON from JSON
  // of another shape; the formatters treat the two alike and show the answer as it came.
  auto parsed = base::Parse(answer);
  if (!parsed) return std::nullopt;
  T out{};
  // A JSON null converts to an empty vector instead of failing, which is why the list formatters
  // report "nothing found" for it and not the text "null".
  if (!base::FromJson(*parsed, out)) return std::nullopt;
  return out;
}

// Line and character go out unchanged, still 0-based; the shift to 1-based happens only when text
// is printed.
base::Json PositionParams(const std::string& uri, std::int64_t line, std::int64_t character) {
  return base::Json{{"textDocument", {{"uri", uri}}},
                    {"position", {{"line", line}, {"character", character}}}};
}

// One element of the incoming answer. Only the calling item is decoded; neighbours such as
// "fromRanges" are ignored.
struct IncomingCall {
  CallHierarchyItem from;
};
struct OutgoingCall {
  CallHierarchyItem to;
};
base::Status from_json(const base::Json& j, IncomingCall& v) {
  base::Decoder d(j);
  d.Get("from", v.from);
  return d.Finish();
}
base::Status from_json(const base::Json& j, OutgoingCall& v) {
  base::Decoder d(j);
  d.Get("to", v.to);
  return d.Finish();
}

std::string ItemLine(const CallHierarchyItem& item) {
  return fmt::format("  [{}] {} — {}:{}\n", SymbolKindName(item.kind), item.name,
                     URIToFile(item.uri), item.range.start.line + 1);
}

// Common body of both call directions. Call is the record to decode, and itemOf picks the item out
// of it; itemOf must return a reference into its argument, since the address of that item is
// stored.
template <typename Call, typename ItemOf>
std::string FormatCalls(std::string_view answer, const PathRule& allowed, std::string_view title,
                        std::string_view none, ItemOf itemOf) {
  auto calls = Decode<std::vector<Call>>(answer);
  if (!calls) return std::string(answer);
  // Pointers into *calls, which has to stay alive and unresized until the lines are written.
  std::vector<const CallHierarchyItem*> kept;
  for (const auto& c : *calls) {
    if (allowed(URIToFile(itemOf(c).uri))) kept.push_back(&itemOf(c));
  }
  // Reached both when the server listed no calls and when the rule refused each of them; the
  // reader sees the same text.
  if (kept.empty()) return std::string(none);
  std::string out = fmt::format("{} ({}):\n", title, kept.size());
  for (const auto* item : kept) out += ItemLine(*item);
  return out;
}

// The prepare request, then the second request with its first item; nullopt when the server
// found no item at the position.
base::Result<std::optional<std::string>> HierarchyCalls(Server& server, const base::Context& ctx,
                                                        const std::string& uri, std::int64_t line,
                                                        std::int64_t character,
                                                        std::string_view method) {
  // The outer Result carries a failed request and the inner optional a missing item, so callers
  // must test both layers before reading the string.
  auto prepared =
      server.Call(ctx, "textDocument/prepareCallHierarchy", PositionParams(uri, line, character));
  if (!prepared) return base::Fail(prepared.error());
  auto items = base::Parse(*prepared);
  // The order matters: the parse result is checked before it is dereferenced, and the type before
  // indexing. empty() holds for null as well as for [], so past this point there is a first
  // element. An answer that cannot be parsed, or is an object or a plain value, also counts as no
  // item.
  if (!items || !(items->is_array() || items->is_null()) || items->empty()) {
    return std::nullopt;
  }
  // The item goes back exactly as the server gave it, with whatever data it attached.
  base::Json item = (*items)[0];
  auto answer = server.Call(ctx, method, base::Json{{"item", std::move(item)}});
  if (!answer) return base::Fail(answer.error());
  return std::optional<std::string>(std::move(*answer));
}

}  // namespace

base::Status from_json(const base::Json& j, Position& v) {
  base::Decoder d(j);
  d.Get("line", v.line).Get("character", v.character);
  return d.Finish();
}
// Only the start is read, because the output shows where something begins and never where it ends.
base::Status from_json(const base::Json& j, Range& v) {
  base::Decoder d(j);
  d.Get("start", v.start);
  return d.Finish();
}
base::Status from_json(const base::Json& j, Location& v) {
  base::Decoder d(j);
  d.Get("uri", v.uri).Get("range", v.range);
  return d.Finish();
}
// "children" holds records of this same type, so decoding descends through the nested symbols; a
// symbol without that member is left with an empty list.
base::Status from_json(const base::Json& j, DocSymbol& v) {
  base::Decoder d(j);
  d.Get("name", v.name).Get("kind", v.kind).Get("range", v.range).Get("children", v.children);
  return d.Finish();
}
base::Status from_json(const base::Json& j, SymbolInfo& v) {
  base::Decoder d(j);
  d.Get("name", v.name).Get("kind", v.kind).Get("location", v.location);
  return d.Finish();
}
base::Status from_json(const base::Json& j, CallHierarchyItem& v) {
  base::Decoder d(j);
  d.Get("name", v.name).Get("kind", v.kind).Get("uri", v.uri).Get("range", v.range);
  return d.Finish();
}

// Kinds count from 1 and the array from 0, hence the subtraction: 5 reads index 4, "Class", and 26
// reads the last entry. The order of the names is therefore part of the mapping. 0 and 27 fall
// outside and print as "Kind(0)" and "Kind(27)".
std::string SymbolKindName(std::int64_t kind) {
  static constexpr std::array<std::string_view, 26> kNames = {
      "File",       "Module",      "Namespace", "Package",   "Class",        "Method",   "Property",
      "Field",      "Constructor", "Enum",      "Interface", "Function",     "Variable", "Constant",
      "String",     "Number",      "Boolean",   "Array",     "Object",       "Key",      "Null",
      "EnumMember", "Struct",      "Event",     "Operator",  "TypeParameter"};
  if (kind >= 1 && kind <= 26) return std::string(kNames[static_cast<size_t>(kind - 1)]);
  return fmt::format("Kind({})", kind);
}

std::string WordAtPosition(std::string_view text, std::int64_t line, std::int64_t character) {
  if (line < 0 || character < 0) return {};
  std::string_view rest = text;
  // Cuts one line off the front per round. Running out of newlines before the wanted line means
  // the text is too short, so the result is empty.
  for (std::int64_t i = 0; i < line; ++i) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return {};
    rest.remove_prefix(nl + 1);
  }
  // On a last line without a newline, find gives npos and substr takes all that remains. A
  // carriage return before the newline stays in the line, but it is not a word byte and so never
  // enters the result.
  std::string_view lineText = rest.substr(0, rest.find('\n'));
  if (static_cast<std::uint64_t>(character) >= lineText.size()) return {};
  auto isWord = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // Both ends start at the position and move apart. In "fooBar(x)" at 6, the "(", start walks back
  // to 0 while end stays at 6, giving "fooBar"; at 7 both neighbours stop the walk and give "x".
  auto start = static_cast<size_t>(character);
  size_t end = start;
  while (start > 0 && isWord(lineText[start - 1])) --start;
  while (end < lineText.size() && isWord(lineText[end])) ++end;
  return std::string(lineText.substr(start, end - start));
}

std::string FormatLocations(std::string_view label, std::string_view answer,
                            const PathRule& allowed) {
  // The label serves twice: as the heading, and lowercased in the empty message, so
  // "Implementations" yields "No implementations found".
  std::string none = fmt::format("No {} found", base::AsciiLower(label));
  if (answer == "null") return none;
  auto locations = Decode<std::vector<Location>>(answer);
  // A server may answer with a single location object instead of a list; it is wrapped into a list
  // of one so that the filtering and printing below serve both forms.
  if (!locations) {
    auto one = Decode<Location>(answer);
    if (!one) return std::string(answer);
    locations = std::vector<Location>{std::move(*one)};
  }
  // Keeps each converted path beside its record, so the path that was tested is the one printed.
  // The pointers refer into *locations, which must not change from here on.
  std::vector<std::pair<std::string, const Location*>> kept;
  for (const auto& loc : *locations) {
    std::string file = URIToFile(loc.uri);
    if (allowed(file)) kept.emplace_back(std::move(file), &loc);
  }
  if (kept.empty()) return none;
  // The count is of entries kept: three locations with one refused are headed "(2)".
  std::string out = fmt::format("{} ({}):\n", label, kept.size());
  for (const auto& [file, loc] : kept) {
    out += fmt::format("  {}:{}:{}\n", file, loc->range.start.line + 1,
                       loc->range.start.character + 1);
  }
  return out;
}

// Accepts the forms hover contents can take: a plain string, an object with a string "value", or
// an array mixing the two. Anything else is shown as indented JSON, so 42 becomes "42" and absent
// contents become "null".
std::string FormatHoverContents(const base::Json& contents) {
  if (contents.is_string()) return contents.get<std::string>();
  if (contents.is_object()) {
    if (auto it = contents.find("value"); it != contents.end() && it->is_string()) {
      return it->get<std::string>();
    }
    // Keys are sorted first, so the text does not depend on the order in which the server wrote
    // them.
    return base::MarshalIndent(base::SortKeys(contents));
  }
  if (contents.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& e : contents) {
      const base::Json* text = nullptr;
      if (e.is_string()) {
        text = &e;
      } else if (e.is_object()) {
        if (auto it = e.find("value"); it != e.end() && it->is_string()) text = &*it;
      }
      // Elements without text are skipped before the separator is added, so they leave no blank
      // gap.
      if (text == nullptr) continue;
      // A flag, not a test for empty output, decides on the separator; an empty first string still
      // counts as a part.
      if (!first) out += "\n\n";
      out += text->get<std::string>();
      first = false;
    }
    return out;
  }
  return base::MarshalIndent(contents);
}

std::string FormatHover(std::string_view answer) {
  if (answer == "null") return "No hover information available";
  auto parsed = base::Parse(answer);
  // Null passes here as well as an object; find then reaches the end and the contents stay null.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::string(answer);
  base::Json contents;  // null when absent
  if (auto it = parsed->find("contents"); it != parsed->end()) contents = *it;
  return FormatHoverContents(contents);
}

// Appends each symbol before its children, two spaces deeper per level: depth 0 indents by two,
// depth 1 by four. It adds to out without clearing it, so the caller writes the heading first.
void FormatDocSymbolTree(std::string& out, const std::vector<DocSymbol>& symbols, int depth) {
  std::string indent(static_cast<size_t>(depth + 1) * 2, ' ');
  for (const auto& s : symbols) {
    out += fmt::format("{}[{}] {} — line {}\n", indent, SymbolKindName(s.kind), s.name,
                       s.range.start.line + 1);
    if (!s.children.empty()) FormatDocSymbolTree(out, s.children, depth + 1);
  }
}

std::string FormatDocumentSymbols(std::string_view answer) {
  auto parsed = base::Parse(answer);
  // The first element alone decides between the two shapes: nested symbols carry "range" directly,
  // flat ones inside "location". The array and emptiness tests must precede the indexing.
  if (parsed && parsed->is_array() && !parsed->empty() && (*parsed)[0].is_object() &&
      (*parsed)[0].contains("range")) {
    auto tree = Decode<std::vector<DocSymbol>>(answer);
    if (!tree) return std::string(answer);
    std::string out = "Document Symbols:\n";
    FormatDocSymbolTree(out, *tree, 0);
    return out;
  }
  auto flat = Decode<std::vector<SymbolInfo>>(answer);
  if (!flat) return std::string(answer);
  // Unlike the tree, the flat list has a count in its heading, and null or [] gives "Document
  // Symbols (0):" with no lines.
  std::string out = fmt::format("Document Symbols ({}):\n", flat->size());
  for (const auto& s : *flat) {
    out += fmt::format("  [{}] {} — line {}\n", SymbolKindName(s.kind), s.name,
                       s.location.range.start.line + 1);
  }
  return out;
}

std::string FormatWorkspaceSymbols(std::string_view answer, const PathRule& allowed) {
  auto symbols = Decode<std::vector<SymbolInfo>>(answer);
  if (!symbols) return std::string(answer);
  std::vector<std::pair<std::string, const SymbolInfo*>> kept;
  for (const auto& s : *symbols) {
    std::string file = URIToFile(s.location.uri);
    if (allowed(file)) kept.emplace_back(std::move(file), &s);
  }
  if (kept.empty()) return "No workspace symbols found";
  std::string out = fmt::format("Workspace Symbols ({}):\n", kept.size());
  for (const auto& [file, s] : kept) {
    out += fmt::format("  [{}] {} — {}:{}\n", SymbolKindName(s->kind), s->name, file,
                       s->location.range.start.line + 1);
  }
  return out;
}

std::string FormatCallHierarchyItems(std::string_view answer, const PathRule& allowed) {
  auto items = Decode<std::vector<CallHierarchyItem>>(answer);
  if (!items) return std::string(answer);
  // Lines are gathered apart from the heading, because whether a heading is wanted is known only
  // after filtering.
  std::string lines;
  size_t kept = 0;
  for (const auto& item : *items) {
    if (!allowed(URIToFile(item.uri))) continue;
    lines += ItemLine(item);
    ++kept;
  }
  if (kept == 0) return std::string(kNoCallItem);
  return "Call Hierarchy:\n" + lines;
}

std::string FormatIncomingCalls(std::string_view answer, const PathRule& allowed) {
  // The lambda states its reference return type; without it the item would be returned by value
  // and its address could not be taken.
  return FormatCalls<IncomingCall>(
      answer, allowed, "Incoming Calls", "No incoming calls found",
      [](const IncomingCall& c) -> const CallHierarchyItem& { return c.from; });
}

std::string FormatOutgoingCalls(std::string_view answer, const PathRule& allowed) {
  return FormatCalls<OutgoingCall>(
      answer, allowed, "Outgoing Calls", "No outgoing calls found",
      [](const OutgoingCall& c) -> const CallHierarchyItem& { return c.to; });
}

base::Result<std::string> Definition(Server& server, const base::Context& ctx,
                                     const std::string& uri, std::int64_t line,
                                     std::int64_t character, const PathRule& allowed) {
  auto answer = server.Call(ctx, "textDocument/definition", PositionParams(uri, line, character));
  if (!answer) return base::Fail(answer.error());
  return FormatLocations("Definition", *answer, allowed);
}

base::Result<std::string> References(Server& server, const base::Context& ctx,
                                     const std::string& uri, std::int64_t line,
                                     std::int64_t character, const PathRule& allowed) {
  base::Json params = PositionParams(uri, line, character);
  // Asks the server to list the declaration among the references, so the count can include it.
  params["context"] = base::Json{{"includeDeclaration", true}};
  auto answer = server.Call(ctx, "textDocument/references", params);
  if (!answer) return base::Fail(answer.error());
  return FormatLocations("References", *answer, allowed);
}

base::Result<std::string> Hover(Server& server, const base::Context& ctx, const std::string& uri,
                                std::int64_t line, std::int64_t character) {
  auto answer = server.Call(ctx, "textDocument/hover", PositionParams(uri, line, character));
  if (!answer) return base::Fail(answer.error());
  return FormatHover(*answer);
}

base::Result<std::string> Implementation(Server& server, const base::Context& ctx,
                                         const std::string& uri, std::int64_t line,
                                         std::int64_t character, const PathRule& allowed) {
  auto answer =
      server.Call(ctx, "textDocument/implementation", PositionParams(uri, line, character));
  if (!answer) return base::Fail(answer.error());
  return FormatLocations("Implementations", *answer, allowed);
}

base::Result<std::string> DocumentSymbol(Server& server, const base::Context& ctx,
                                         const std::string& uri) {
  auto answer =
      server.Call(ctx, "textDocument/documentSymbol", base::Json{{"textDocument", {{"uri", uri}}}});
  if (!answer) return base::Fail(answer.error());
  return FormatDocumentSymbols(*answer);
}

base::Result<std::string> WorkspaceSymbol(Server& server, const base::Context& ctx,
                                          const std::string& query, const PathRule& allowed) {
  auto answer = server.Call(ctx, "workspace/symbol", base::Json{{"query", query}});
  if (!answer) return base::Fail(answer.error());
  return FormatWorkspaceSymbols(*answer, allowed);
}

base::Result<std::string> PrepareCallHierarchy(Server& server, const base::Context& ctx,
                                               const std::string& uri, std::int64_t line,
                                               std::int64_t character, const PathRule& allowed) {
  auto answer =
      server.Call(ctx, "textDocument/prepareCallHierarchy", PositionParams(uri, line, character));
  if (!answer) return base::Fail(answer.error());
  return FormatCallHierarchyItems(*answer, allowed);
}

base::Result<std::string> IncomingCalls(Server& server, const base::Context& ctx,
                                        const std::string& uri, std::int64_t line,
                                        std::int64_t character, const PathRule& allowed) {
  auto answer = HierarchyCalls(server, ctx, uri, line, character, "callHierarchy/incomingCalls");
  if (!answer) return base::Fail(answer.error());
  // The inner optional is empty when preparation found no item, which differs from an item without
  // calls: that case reaches the formatter and reads "No incoming calls found".
  if (!*answer) return std::string(kNoCallItem);
  return FormatIncomingCalls(**answer, allowed);
}

base::Result<std::string> OutgoingCalls(Server& server, const base::Context& ctx,
                                        const std::string& uri, std::int64_t line,
                                        std::int64_t character, const PathRule& allowed) {
  auto answer = HierarchyCalls(server, ctx, uri, line, character, "callHierarchy/outgoingCalls");
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return std::string(kNoCallItem);
  return FormatOutgoingCalls(**answer, allowed);
}

}  // namespace lumect::lsp
