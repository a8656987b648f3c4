/*
 * Answers code questions about a position in a file by passing them to a language server. Run
 * validates the arguments, settles the path, gets a server from GetOrStartServer, opens the
 * document there and only then sends the query that matches the operation. Servers live in a map
 * keyed by language and shared between calls, with a mutex guarding each access to the map.
 * Shutdown and the destructor both empty that map.
 */
#include "tools/lsp_tool.h"

#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "lsp/languages.h"
#include "lsp/queries.h"
#include "lsp/server.h"
#include "lsp/uri.h"
#include "tools/environment.h"

namespace lumect::tools {

// Unlike Shutdown, this does not call Shutdown on the servers first. Clearing drops only the map's
// references; a server whose pointer is still held elsewhere lives on until that pointer goes.
LSPTool::~LSPTool() {
  std::lock_guard lk(mu_);
  servers_.clear();  // each server kills and reaps its child
}

std::string LSPTool::Description() const {
  return "Interact with Language Server Protocol (LSP) servers to get code intelligence "
         "features.\n"
         "\n"
         "Supported operations:\n"
         "- goToDefinition: Find where a symbol is defined\n"
         "- findReferences: Find all references to a symbol\n"
         "- hover: Get hover information (documentation, type info) for a symbol\n"
         "- documentSymbol: Get all symbols (functions, classes, variables) in a document\n"
         "- workspaceSymbol: Search for symbols across the entire workspace\n"
         "- goToImplementation: Find implementations of an interface or abstract method\n"
         "- prepareCallHierarchy: Get call hierarchy item at a position\n"
         "- incomingCalls: Find all callers of the function at a position\n"
         "- outgoingCalls: Find all functions called by the function at a position\n"
         "\n"
         "All operations require filePath, line (1-based), and character (1-based).\n"
         "LSP servers are auto-detected from file type and started on demand.\n"
         "Returns an error if no LSP server is available for the file type.";
}

// The operation names must match the comparisons in Run. Position is required for every operation,
// even documentSymbol, which does not use it.
std::vector<Param> LSPTool::Params() const {
  return {
      Param{
          .Name = "operation",
          .Type = ParamType::String,
          .Description = "The LSP operation to perform",
          .Required = true,
          .Enum = {"goToDefinition", "findReferences", "hover", "documentSymbol", "workspaceSymbol",
                   "goToImplementation", "prepareCallHierarchy", "incomingCalls", "outgoingCalls"}},
      Param{.Name = "filePath",
            .Type = ParamType::String,
            .Description = "The absolute or relative path to the file",
            .Required = true},
      Param{.Name = "line",
            .Type = ParamType::Number,
            .Description = "The line number (1-based)",
            .Required = true},
      Param{.Name = "character",
            .Type = ParamType::Number,
            .Description = "The character offset (1-based)",
            .Required = true},
  };
}

// The key is the language alone: folder matters only when a server is started, and a running one
// is returned whatever folder is passed. Because the lock covers the start, calls for other
// languages wait as well.
base::Result<std::shared_ptr<lsp::Server>> LSPTool::GetOrStartServer(const base::Context& ctx,
                                                                     const std::string& languageID,
                                                                     const std::string& folder) {
  std::lock_guard lk(mu_);
  if (auto it = servers_.find(languageID); it != servers_.end()) {
    // The caller gets its own shared pointer, so the server object outlives a later removal from
    // the map.
    if (it->second->Alive()) return it->second;
    // Its read task has stopped; make sure the process is gone too, not left as a zombie.
    it->second->Kill();
    // The entry goes before the new start is tried, so a failed start leaves no dead server behind
    // in the map.
    servers_.erase(it);
  }
  auto cfg = lsp::LookupServer(languageID);
  // A language without a configured server and a program that is not in PATH end in the same
  // message, before any process is started.
  if (!cfg || !base::LookPath(cfg->cmd)) {
    std::string program = cfg ? cfg->cmd : std::string();
    return base::Failf(
        "LSP server {} not found in PATH — install it to enable code intelligence for {}",
        base::Quote(program), languageID);
  }
  auto server = lsp::Server::Start(ctx, cfg->cmd, cfg->args, folder);
  if (!server) return base::Fail(server.error());
  // Stored only after a successful start; after a failure the next call simply tries again.
  servers_[languageID] = *server;
  return *server;
}

// The tool stays usable afterwards: with the map empty, the next query starts a new server.
void LSPTool::Shutdown() {
  std::lock_guard lk(mu_);
  for (auto& [language, server] : servers_) server->Shutdown();
  servers_.clear();
}

base::Result<ResultPtr> LSPTool::Run(const base::Context& ctx, Environment& env, const Args& args) {
  std::string operation = StringArg(args, "operation").value_or("");
  std::string filePath = StringArg(args, "filePath").value_or("");
  std::int64_t line = IntArg(args, "line").value_or(0);
  std::int64_t character = IntArg(args, "character").value_or(0);

  if (operation.empty()) return base::Failf("operation is required");
  if (filePath.empty()) return base::Failf("filePath is required");
  // A missing line or character was read as 0 and is therefore refused here as well.
  if (line < 1) return base::Failf("line must be >= 1");
  if (character < 1) return base::Failf("character must be >= 1");

  if (!filePath.starts_with('/')) filePath = base::Join(env.WorkingDir(), filePath);
  // Cleaning comes before the permission check, so the check, the language detection, the file
  // read and the URI all work on the same path.
  filePath = base::Clean(filePath);
  if (!env.IsPathAllowed(filePath)) return base::Failf("path not allowed: {}", filePath);

  std::string languageID = lsp::DetectLanguageID(filePath);
  if (languageID.empty()) return base::Failf("unsupported file type: {}", base::Ext(filePath));

  auto server = GetOrStartServer(ctx, languageID, env.WorkingDir());
  if (!server) {
    return base::Fail(base::Wrapf(server.error(), "failed to start LSP server for {}", languageID));
  }
  // The file is read anew on each call, and the same text serves both the open document and the
  // word lookup for workspaceSymbol.
  auto text = base::ReadFile(filePath);
  if (!text) return base::Fail(base::Wrap(text.error(), "cannot read file"));
  if (auto st = (*server)->EnsureDocumentOpen(ctx, filePath, languageID, *text); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to open document"));
  }

  std::string uri = lsp::FileToURI(filePath);
  std::int64_t l = line - 1;
  std::int64_t c = character - 1;  // passed on as a count, not converted to UTF-16 units
  // Holds env by reference, so it must not be kept beyond this call. The queries that can point at
  // other files receive it; hover and documentSymbol do not.
  lsp::PathRule allowed = [&env](std::string_view path) { return env.IsPathAllowed(path); };
  lsp::Server& s = **server;

  // Starts out as the error for an unknown operation, which stands if no branch below replaces it.
  // By then the server is already running and the document has been opened.
  base::Result<std::string> out = base::Failf("unknown operation: {}", operation);
  if (operation == "goToDefinition") {
    out = lsp::Definition(s, ctx, uri, l, c, allowed);
  } else if (operation == "findReferences") {
    out = lsp::References(s, ctx, uri, l, c, allowed);
  } else if (operation == "hover") {
    out = lsp::Hover(s, ctx, uri, l, c);
  } else if (operation == "documentSymbol") {
    out = lsp::DocumentSymbol(s, ctx, uri);
  } else if (operation == "workspaceSymbol") {
    // This query searches by name, not position, so the word under the given position becomes the
    // search text.
    out = lsp::WorkspaceSymbol(s, ctx, lsp::WordAtPosition(*text, l, c), allowed);
  } else if (operation == "goToImplementation") {
    out = lsp::Implementation(s, ctx, uri, l, c, allowed);
  } else if (operation == "prepareCallHierarchy") {
    out = lsp::PrepareCallHierarchy(s, ctx, uri, l, c, allowed);
  } else if (operation == "incomingCalls") {
    out = lsp::IncomingCalls(s, ctx, uri, l, c, allowed);
  } else if (operation == "outgoingCalls") {
    out = lsp::OutgoingCalls(s, ctx, uri, l, c, allowed);
  }
  if (!out) return base::Fail(out.error());
  return TextOf(std::move(*out));
}

ToolPtr NewLSPTool() {
  return std::make_shared<LSPTool>();
}

}  // namespace lumect::tools
