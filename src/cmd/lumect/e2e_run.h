// Runs the program under test to its end, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/process.h"

namespace lumect::cli::e2e {

// Generous: a sanitizer build on a loaded two-core machine.
inline constexpr auto kRunTimeout = std::chrono::seconds(60);

// Standard input is the given text, or /dev/null. A run that cannot start or outlives the time-out
// fails the test.
inline base::ProcessOutput RunToEnd(base::Command cmd,
                                    std::optional<std::string> input = std::nullopt) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRunTimeout);
  auto out = base::Output(ctx, std::move(cmd), {.input = std::move(input)});
  cancel();
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Text());
  if (!out) return {};
  EXPECT_FALSE(out->interrupted.has_value()) << "the run did not end within the time-out";
  return std::move(*out);
}

}  // namespace lumect::cli::e2e
