/*
 * Checks token extraction, host matching and path building on literal inputs, without touching any
 * file.
 */
#include "provider/kelpmoor.h"

#include <gtest/gtest.h>

namespace lumect::provider {
namespace {

TEST(Kelpmoor, FirstNonEmptyTokenOfTheCredentialsFile) {
  EXPECT_EQ(KelpmoorTokenFromCredentials(R"([{"token":""},{"token":"tk-2"},{"token":"tk-3"}])"),
            std::optional<std::string>("tk-2"));
  EXPECT_EQ(KelpmoorTokenFromCredentials(R"([{"token":"tk-1","user":"x"}])"),
            std::optional<std::string>("tk-1"));
  // These cover text that is not JSON, JSON of the wrong shape, and proper lists that yield no
  // token.
  for (const char* bad : {"", "{}", R"({"token":"x"})", "[1]", R"([{"token":""}])", "[", "[]"}) {
    EXPECT_FALSE(KelpmoorTokenFromCredentials(bad).has_value()) << bad;
  }
}

TEST(Kelpmoor, RecognisesItsEndpointsAndFindsTheCredentialsFile) {
  EXPECT_TRUE(IsKelpmoorURL("https://api.kelpmoor.ai/v1"));
  EXPECT_TRUE(IsKelpmoorURL("https://KELPMOOR.AI"));
  // The domain must end the host name; standing at its start is not enough. Upper case, as above,
  // makes no difference.
  EXPECT_FALSE(IsKelpmoorURL("https://kelpmoor.ai.example.com"));
  EXPECT_FALSE(IsKelpmoorURL(""));
  EXPECT_EQ(KelpmoorCredentialsPath("/home/u/.config"),
            "/home/u/.config/kelpmoor/credentials.json");
  EXPECT_EQ(KelpmoorCredentialsPath("/x/"), "/x/kelpmoor/credentials.json");
  EXPECT_EQ(KelpmoorCredentialsPath(""), "");
}

}  // namespace
}  // namespace lumect::provider
