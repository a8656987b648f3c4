// lsp: code intelligence from real language servers (definitions, references, hover text,
// symbols, implementations, call hierarchies). One server per language is started on first use
// and kept for later calls; answers that point at files the environment does not allow are left
// out.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tools/tool.h"

namespace lumect::lsp {
class Server;
}

namespace lumect::tools {

class LSPTool : public Tool {
 public:
  LSPTool() = default;
  LSPTool(const LSPTool&) = delete;
  LSPTool& operator=(const LSPTool&) = delete;
  // Servers still running are killed and reaped.
  ~LSPTool() override;

  std::string Description() const override;
  std::string Name() const override { return "lsp"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;

  // Stops every server this tool started.
  void Shutdown();

  // The running server for the language, started in folder when there is none or it died (a
  // dead one is killed and reaped first).
  base::Result<std::shared_ptr<lsp::Server>> GetOrStartServer(const base::Context& ctx,
                                                              const std::string& languageID,
                                                              const std::string& folder);

 private:
  std::mutex mu_;  // held across a whole start, so one language never gets two servers
  std::map<std::string, std::shared_ptr<lsp::Server>> servers_;
};

ToolPtr NewLSPTool();

}  // namespace lumect::tools
