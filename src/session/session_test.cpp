#include "session/session.h"

#include <gtest/gtest.h>

namespace lumect::session {
namespace {
TEST(SessionStub, Compiles) { EXPECT_EQ(detail::SanitizeID(".."), "_invalid"); }
}  // namespace
}  // namespace lumect::session
