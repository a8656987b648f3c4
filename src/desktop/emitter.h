// Where a conversation's page events go: a name and one JSON value (null for an event that
// carries none). The window's bound object implements it and routes each event to the page.
#pragma once

#include <string>

#include "base/json.h"

namespace lumect::desktop {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Called on the emitting task, sometimes with the conversation's lock held: an implementation
  // must not call back into the conversation.
  virtual void Emit(const std::string& name, const base::Json& value) = 0;
};

}  // namespace lumect::desktop
