/*
 * Checks the text, kind and status of error values built by each factory, then wrapped or joined.
 * The expected strings are exact, so a change to separators or to the lower-casing of system
 * reasons fails here. The last test covers how Result and Status carry a value or an error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace lumect::base {
namespace {

TEST(Error, WrapReadsContextThenCauseAndKeepsKind) {
  Error inner = Error::FromErrno(ENOENT, "open", "/tmp/x");
  Error outer = Wrapf(Wrap(inner, "reading file"), "loading {}", "config");
  // The reason comes from strerror, so this wording depends on the C library and its locale.
  EXPECT_EQ(outer.Text(), "loading config: reading file: open /tmp/x: no such file or directory");
  EXPECT_TRUE(Is(outer, ErrorKind::NotFound));
  EXPECT_FALSE(Is(outer, ErrorKind::Exists));
  EXPECT_EQ(fmt::format("{}", outer), outer.Text());
}

TEST(Error, ErrnoKinds) {
  struct Case {
    int err;
    ErrorKind kind;
  } cases[] = {{ENOENT, ErrorKind::NotFound},
               {EEXIST, ErrorKind::Exists},
               {EACCES, ErrorKind::Permission},
               {EPERM, ErrorKind::Permission},
               {EIO, ErrorKind::None}};
  for (const auto& c : cases) {
    // The errno is printed on failure to show which table row broke.
    EXPECT_EQ(Error::FromErrno(c.err, "stat", "p").Kind(), c.kind) << c.err;
  }
  EXPECT_EQ(Error::FromErrno(EACCES, "mkdir").Text(), "mkdir: permission denied");
}

TEST(Error, HttpStatusFoundThroughWrapsAndJoins) {
  Error http = Error::Http(429, "rate limited");
  EXPECT_EQ(Wrap(http, "request").HttpStatus(), 429);
  EXPECT_TRUE(Is(Wrap(http, "request"), ErrorKind::HttpStatus));
  // The join has no status itself and "a" yields 0, so 429 is found through the cause of "b".
  auto joined = Join({Error("a"), Wrap(http, "b")});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->HttpStatus(), 429);
  EXPECT_EQ(Error("plain").HttpStatus(), 0);
}

TEST(Error, JoinOneMessagePerLineAndSinglePassesThrough) {
  EXPECT_FALSE(Join({}).has_value());
  auto one = Join({Wrap(Error("x", ErrorKind::Cancelled), "ctx")});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Text(), "ctx: x");
  EXPECT_EQ(one->Message(), "ctx");  // the same error, not a wrapper around it
  auto many = Join({Error("first"), Error("second"), Wrap(Error("third"), "with")});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->Text(), "first\nsecond\nwith: third");
  // The context goes before the first joined line only; later lines follow unprefixed.
  EXPECT_EQ(Wrap(*many, "outer").Text(), "outer: first\nsecond\nwith: third");
  EXPECT_TRUE(Is(*Join({Error("a"), Error("b", ErrorKind::Exists)}), ErrorKind::Exists));
}

TEST(Error, ResultAndStatus) {
  auto f = [](bool ok) -> Result<int> {
    // Failf yields a std::unexpected, which converts to the lambda's Result<int>.
    if (!ok) return Failf("bad {}", 1);
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  EXPECT_EQ(f(false).error().Text(), "bad 1");
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

}  // namespace
}  // namespace lumect::base
