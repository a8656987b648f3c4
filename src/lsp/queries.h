// The questions put to a language server and the short text lines their answers become.
// Positions given are 0-based; positions shown are 1-based.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace lumect::lsp {

class Server;

// Whether an answer may mention a file; locations in other files are left out.
using PathRule = std::function<bool(std::string_view path)>;

// Answer records: members not listed are ignored.
struct Position {
  std::int64_t line = 0;
  std::int64_t character = 0;
};
struct Range {
  Position start;
};
struct Location {
  std::string uri;
  Range range;
};
struct DocSymbol {
  std::string name;
  std::int64_t kind = 0;
  Range range;
  std::vector<DocSymbol> children;
};
// A symbol of the flat document answer and of the workspace answer.
struct SymbolInfo {
  std::string name;
  std::int64_t kind = 0;
  Location location;
};
struct CallHierarchyItem {
  std::string name;
  std::int64_t kind = 0;
  std::string uri;
  Range range;
};

base::Status from_json(const base::Json& j, Position& v);
base::Status from_json(const base::Json& j, Range& v);
base::Status from_json(const base::Json& j, Location& v);
base::Status from_json(const base::Json& j, DocSymbol& v);
base::Status from_json(const base::Json& j, SymbolInfo& v);
base::Status from_json(const base::Json& j, CallHierarchyItem& v);

// The queries. Each sends its request(s) through the server; a failed request is the server's
// error unchanged.
base::Result<std::string> Definition(Server& server, const base::Context& ctx,
                                     const std::string& uri, std::int64_t line,
                                     std::int64_t character, const PathRule& allowed);
base::Result<std::string> References(Server& server, const base::Context& ctx,
                                     const std::string& uri, std::int64_t line,
                                     std::int64_t character, const PathRule& allowed);
base::Result<std::string> Hover(Server& server, const base::Context& ctx, const std::string& uri,
                                std::int64_t line, std::int64_t character);
base::Result<std::string> Implementation(Server& server, const base::Context& ctx,
                                         const std::string& uri, std::int64_t line,
                                         std::int64_t character, const PathRule& allowed);
base::Result<std::string> DocumentSymbol(Server& server, const base::Context& ctx,
                                         const std::string& uri);
base::Result<std::string> WorkspaceSymbol(Server& server, const base::Context& ctx,
                                          const std::string& query, const PathRule& allowed);
base::Result<std::string> PrepareCallHierarchy(Server& server, const base::Context& ctx,
                                               const std::string& uri, std::int64_t line,
                                               std::int64_t character, const PathRule& allowed);
base::Result<std::string> IncomingCalls(Server& server, const base::Context& ctx,
                                        const std::string& uri, std::int64_t line,
                                        std::int64_t character, const PathRule& allowed);
base::Result<std::string> OutgoingCalls(Server& server, const base::Context& ctx,
                                        const std::string& uri, std::int64_t line,
                                        std::int64_t character, const PathRule& allowed);

// The formatters, from the raw JSON of an answer. An answer of an unexpected shape is shown as
// it stands.
std::string FormatLocations(std::string_view label, std::string_view answer,
                            const PathRule& allowed);
std::string FormatHover(std::string_view answer);
std::string FormatHoverContents(const base::Json& contents);
std::string FormatDocumentSymbols(std::string_view answer);
void FormatDocSymbolTree(std::string& out, const std::vector<DocSymbol>& symbols, int depth);
std::string FormatWorkspaceSymbols(std::string_view answer, const PathRule& allowed);
std::string FormatCallHierarchyItems(std::string_view answer, const PathRule& allowed);
std::string FormatIncomingCalls(std::string_view answer, const PathRule& allowed);
std::string FormatOutgoingCalls(std::string_view answer, const PathRule& allowed);

// The name of a symbol kind ("Class" for 5), "Kind(<n>)" outside 1 to 26.
std::string SymbolKindName(std::int64_t kind);

// The word (ASCII letters, digits, "_") around a 0-based byte position of a line; empty off
// the text or on a non-word byte with none before it.
std::string WordAtPosition(std::string_view text, std::int64_t line, std::int64_t character);

}  // namespace lumect::lsp
