// Small pieces drawn outside the pickers: the streaming state of the conversation on screen, the
// sub-agent pill of the footer and the one-line provider and model label.
#pragma once

#include <string>
#include <string_view>

#include "tui/model/model.h"

namespace lumect::tui {

// The state of the shown conversation: a shown sub-agent's entry (not busy when it has none),
// else the main turn's own figures.
streamState activeStreamState(const model& m);
// " Subagents (active/total active) ", or " (active/total active) " when compact; empty
// without sub-agent groups.
std::string subagentPillLabel(const model& m, bool compact);
// The pill styled, focused or not, for the theme's background; empty for an empty label.
std::string renderSubagentPillLabel(const model& m, std::string_view label);
// "provider/model" ("provider:model" for the providers that name models that way), the model
// alone when it already starts with "provider/", then " (effort)" when an effort is given; safe
// to print.
std::string formatProviderModel(std::string_view provider, std::string_view model,
                                std::string_view effort);

}  // namespace lumect::tui
