/*
 * Finds the language of a file from its name and the server command for that language, each by a
 * linear search of a constant table. The string a caller gets from DetectLanguageID is the key for
 * LookupServer, so the ids in kExtensions, and "dockerfile", must be spelled exactly as in
 * kServers.
 */
#include "lsp/languages.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/strings.h"

namespace lumect::lsp {
namespace {

// The views point at string literals, which live as long as the program.
struct ServerEntry {
  std::string_view language;
  std::string_view cmd;
  std::string_view arg;  // at most one argument; empty: none
};

// The size must match the rows. Too many do not compile; too few leave blank entries at the end,
// and an empty language id would then match one of them.
constexpr std::array<ServerEntry, 27> kServers{{
    {"python", "pylsp", ""},
    {"rust", "rust-analyzer", ""},
    {"c", "clangd", ""},
    {"cpp", "clangd", ""},
    {"java", "jdtls", ""},
    {"lua", "lua-language-server", ""},
    {"zig", "zls", ""},
    {"swift", "sourcekit-lsp", ""},
    {"kotlin", "kotlin-language-server", ""},
    {"elixir", "elixir-ls", ""},
    {"ocaml", "ocamllsp", ""},
    {"scala", "metals", ""},
    {"go", "gopls", "serve"},
    {"typescript", "typescript-language-server", "--stdio"},
    {"javascript", "typescript-language-server", "--stdio"},
    {"typescriptreact", "typescript-language-server", "--stdio"},
    {"javascriptreact", "typescript-language-server", "--stdio"},
    {"ruby", "solargraph", "stdio"},
    {"php", "phpactor", "language-server"},
    {"css", "vscode-css-language-server", "--stdio"},
    {"html", "vscode-html-language-server", "--stdio"},
    {"json", "vscode-json-language-server", "--stdio"},
    {"yaml", "yaml-language-server", "--stdio"},
    {"bash", "bash-language-server", "start"},
    {"dockerfile", "docker-langserver", "--stdio"},
    {"haskell", "haskell-language-server-wrapper", "--lsp"},
    {"csharp", "OmniSharp", "-lsp"},
}};

// Keys are in lower case and include the dot, because that is the form DetectLanguageID searches
// for. The size has to follow the number of rows here as well.
constexpr std::array<std::pair<std::string_view, std::string_view>, 43> kExtensions{{
    {".go", "go"},
    {".py", "python"},
    {".pyi", "python"},
    {".ts", "typescript"},
    {".tsx", "typescriptreact"},
    {".js", "javascript"},
    {".mjs", "javascript"},
    {".cjs", "javascript"},
    {".jsx", "javascriptreact"},
    {".rs", "rust"},
    {".c", "c"},
    {".h", "c"},
    {".cpp", "cpp"},
    {".cc", "cpp"},
    {".cxx", "cpp"},
    {".hpp", "cpp"},
    {".hxx", "cpp"},
    {".java", "java"},
    {".rb", "ruby"},
    {".php", "php"},
    {".lua", "lua"},
    {".zig", "zig"},
    {".css", "css"},
    {".scss", "css"},
    {".less", "css"},
    {".html", "html"},
    {".htm", "html"},
    {".json", "json"},
    {".yaml", "yaml"},
    {".yml", "yaml"},
    {".sh", "bash"},
    {".bash", "bash"},
    {".zsh", "bash"},
    {".swift", "swift"},
    {".kt", "kotlin"},
    {".kts", "kotlin"},
    {".ex", "elixir"},
    {".exs", "elixir"},
    {".hs", "haskell"},
    {".ml", "ocaml"},
    {".mli", "ocaml"},
    {".scala", "scala"},
    {".cs", "csharp"},
}};

}  // namespace

std::string DetectLanguageID(std::string_view path) {
  // The last element as written; a trailing slash does not make a folder a file.
  std::string_view base = path;
  // The folders are cut off before the search for a dot: "dir.go/file" leaves "file", which has no
  // extension. "src/" leaves an empty name and so no language.
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  // The variable base does not hide the namespace here, since a name before :: is not looked up
  // among variables. The whole name must match, so "Dockerfile.dev" goes on to the extension
  // search.
  if (base::AsciiLower(base) == "dockerfile") return "dockerfile";
  // The last dot counts: "a.test.ts" gives ".ts", and a file named just ".go" is all extension.
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = base::AsciiLower(base.substr(dot));
  auto it = std::find_if(kExtensions.begin(), kExtensions.end(),
                         [&](const auto& e) { return e.first == ext; });
  return it == kExtensions.end() ? std::string() : std::string(it->second);
}

std::optional<ServerConfig> LookupServer(std::string_view languageID) {
  auto it = std::find_if(kServers.begin(), kServers.end(),
                         [&](const ServerEntry& e) { return e.language == languageID; });
  if (it == kServers.end()) return std::nullopt;
  ServerConfig cfg{std::string(it->cmd), {}};
  // An empty arg adds nothing; otherwise the server would be started with an empty string as its
  // argument.
  if (!it->arg.empty()) cfg.args.emplace_back(it->arg);
  return cfg;
}

}  // namespace lumect::lsp
