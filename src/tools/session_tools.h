// The model's look into earlier conversations: list_sessions gives an overview of every saved
// session, read_session renders one (or one of its compaction snapshots) as a transcript, a
// window of messages at a time. Both see the sessions of the plain suffix of the state folder.
#pragma once

#include <string>

#include "base/timefmt.h"
#include "provider/message.h"
#include "tools/tool.h"

namespace lumect::tools {

class ListSessionsTool : public Tool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "list_sessions"; }
  std::vector<Param> Params() const override { return {}; }
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
};

class ReadSessionTool : public Tool {
 public:
  std::string Description() const override;
  std::string Name() const override { return "read_session"; }
  std::vector<Param> Params() const override;
  base::Result<ResultPtr> Run(const base::Context& ctx, Environment& env,
                              const Args& args) override;
};

// "YYYY-MM-DD HH:MM:SS" in the offset the time carries.
std::string SessionDate(const base::Time& t);
// One conversation message as a transcript line (or lines).
std::string RenderSessionMessage(const provider::Message& m);

}  // namespace lumect::tools
