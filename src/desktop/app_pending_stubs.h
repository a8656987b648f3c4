// TEMPORARY: declarations of names that another change adds to the session package and that the
// merge with it removes (together with app_pending_stubs.cpp). Include nothing else from here.
#pragma once

#include <string_view>
#include <vector>

#include "provider/message.h"

namespace lumect::session {

// The messages of a stored conversation as the page shows them (compactions expanded).
std::vector<provider::Message> DisplayMessages(std::string_view conversationId,
                                               const std::vector<provider::Message>& messages);

}  // namespace lumect::session
