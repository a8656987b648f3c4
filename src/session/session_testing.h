// Helpers shared by the session package's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "session/session.h"

namespace lumect::session::testing {

// A temporary state folder; XDG_STATE_HOME points into it so that nothing reaches the real home.
class TempState {
 public:
  TempState() {
    // mkdtemp fills in the six X characters in place, so the template has to be a writable array
    // and not a pointer to a string literal.
    char tmpl[] = "/tmp/lumect-session-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_STATE_HOME", root_.c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
  }
  ~TempState() {
    std::error_code ec;
    // The overload taking an error code is used so that a failed cleanup does not throw out of the
    // destructor.
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }
  std::string Sessions() const { return root_ + "/lumect/sessions"; }
  std::string Forks() const { return root_ + "/lumect/forks"; }
  Store MakeStore(base::Clock* clock = nullptr) const { return Store(Sessions(), Forks(), clock); }

 private:
  std::string root_;
};

inline provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// A failed read comes back as an empty string, so a test cannot tell a missing file from an empty
// one by this result.
inline std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

// Compares with a golden file; LUMECT_UPDATE_GOLDEN=1 rewrites it.
inline void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(LUMECT_TESTDATA) + "/" + name;
  // Rewriting does not return early: the new file is read back and compared below like any other.
  // A value other than exactly "1" leaves the golden file alone.
  if (const char* u = ::getenv("LUMECT_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::filesystem::create_directories(LUMECT_TESTDATA);
    ASSERT_TRUE(base::WriteFile(path, got));
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want) << "missing golden file " << path;
  EXPECT_EQ(got, *want) << "golden " << name;
}

}  // namespace lumect::session::testing
