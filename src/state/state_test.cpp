#include "state/state.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumect::state {
namespace {

using Trace = std::vector<std::string>;
using S = State<Trace>;

S::Transform Append(std::string s) {
  return [s](Trace& v) {
    v.push_back(s);
    return base::Ok();
  };
}

S::Transform Failing(std::string text) {
  return [text](Trace&) -> base::Status { return base::Fail(base::Error(text)); };
}

S NewTrace() {
  return S([] { return Trace{}; }, [](const Trace& v) { return v; });
}

TEST(StateTest, OrderVersionsAndFailures) {
  S s = NewTrace();
  auto [v0, ver0] = s.Snapshot();
  EXPECT_TRUE(v0.empty());
  EXPECT_EQ(ver0, 0u);

  // Each step: operation, expected error text (empty for success), value and version after it.
  struct Step {
    std::function<base::Status()> op;
    std::string err;
    Trace value;
    std::uint64_t version;
  };
  std::vector<Step> steps = {
      {[&] {
         return s.Replace("A", {Append("a1"), Append("a2")});
       },
       "",
       {"a1", "a2"},
       1},
      {[&] { return s.Replace("B", {Append("b")}); }, "", {"a1", "a2", "b"}, 2},
      // Replacing A keeps its place ahead of B.
      {[&] { return s.Replace("A", {Append("a3")}); }, "", {"a3", "b"}, 3},
      {[&] { return s.Replace("", {Append("x")}); },
       "state: owner must not be empty",
       {"a3", "b"},
       3},
      {[&] {
         return s.Replace("C", {Append("c"), nullptr});
       },
       "state: transform must not be nil",
       {"a3", "b"},
       3},
      // A failing new owner is not registered and uses up no order number.
      {[&] {
         return s.Replace("D", {Append("d"), Failing("boom")});
       },
       "boom",
       {"a3", "b"},
       3},
      {[&] { return s.Remove("nobody"); }, "", {"a3", "b"}, 3},
      {[&] { return s.Remove(""); }, "state: owner must not be empty", {"a3", "b"}, 3},
      // An empty list publishes a new version with the same value and reserves a place.
      {[&] { return s.Replace("E", {}); }, "", {"a3", "b"}, 4},
      // Removing A and registering it again puts it behind B and E.
      {[&] { return s.Remove("A"); }, "", {"b"}, 5},
      {[&] { return s.Replace("A", {Append("a4")}); }, "", {"b", "a4"}, 6},
      {[&] { return s.Replace("E", {Append("e")}); }, "", {"b", "e", "a4"}, 7},
      // A failure of an existing owner keeps its old transforms.
      {[&] { return s.Replace("B", {Failing("bad b")}); }, "bad b", {"b", "e", "a4"}, 7},
      {[&] { return s.Replace("F", {Append("f")}); }, "", {"b", "e", "a4", "f"}, 8},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    base::Status st = steps[i].op();
    if (steps[i].err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), steps[i].err);
    }
    auto [v, ver] = s.Snapshot();
    EXPECT_EQ(v, steps[i].value);
    EXPECT_EQ(ver, steps[i].version);
  }
}

TEST(StateTest, NewOwnerAfterFailureGetsTheFreeOrderNumber) {
  // Observed through ordering: the failed owner's number is free, so a later owner sorts right
  // after the existing ones and a re-registered earlier owner still sorts behind it.
  S s = NewTrace();
  ASSERT_TRUE(s.Replace("A", {Append("a")}));
  ASSERT_FALSE(s.Replace("X", {Failing("no")}));
  ASSERT_TRUE(s.Replace("B", {Append("b")}));
  EXPECT_EQ(s.Snapshot().first, (Trace{"a", "b"}));
}

TEST(StateTest, SnapshotsAreIndependentCopies) {
  S s = NewTrace();
  ASSERT_TRUE(s.Replace("A", {Append("a")}));
  auto [one, v1] = s.Snapshot();
  auto [two, v2] = s.Snapshot();
  one.push_back("changed");
  EXPECT_EQ(two, Trace{"a"});
  EXPECT_EQ(s.Snapshot().first, Trace{"a"});
  EXPECT_EQ(v1, v2);
}

TEST(StateTest, TransformListIsCopied) {
  S s = NewTrace();
  std::vector<S::Transform> list = {Append("a")};
  ASSERT_TRUE(s.Replace("A", list));
  list.push_back(Append("later"));
  ASSERT_TRUE(s.Replace("B", {Append("b")}));  // reruns A's stored list
  EXPECT_EQ(s.Snapshot().first, (Trace{"a", "b"}));
}

TEST(StateTest, ReaderDoesNotWaitForSlowTransform) {
  S s = NewTrace();
  ASSERT_TRUE(s.Replace("A", {Append("a")}));
  std::promise<void> entered;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> first{true};
  auto writer = std::async(std::launch::async, [&] {
    return s.Replace("B", {[&](Trace& v) {
                       // Stored transforms rerun on later writes; block only the first time.
                       if (first.exchange(false)) {
                         entered.set_value();
                         releaseFuture.wait();
                       }
                       v.push_back("b");
                       return base::Ok();
                     }});
  });
  entered.get_future().wait();
  auto [v, ver] = s.Snapshot();  // would hang if readers waited for the writer
  EXPECT_EQ(v, Trace{"a"});
  EXPECT_EQ(ver, 1u);
  release.set_value();
  ASSERT_TRUE(writer.get());
  EXPECT_EQ(s.Snapshot().second, 2u);
}

TEST(StateTest, TransformMaySnapshotItsOwnContainer) {
  S s = NewTrace();
  ASSERT_TRUE(s.Replace("A", {Append("a")}));
  std::uint64_t seen = 99;
  ASSERT_TRUE(s.Replace("B", {[&](Trace&) {
                          seen = s.Snapshot().second;
                          return base::Ok();
                        }}));
  EXPECT_EQ(seen, 1u);
}

TEST(StateDeathTest, MissingInitialStops) {
  EXPECT_DEATH(S(nullptr, [](const Trace& v) { return v; }),
               "state: initial function must not be nil");
}

TEST(StateTest, MissingCloneCopies) {
  S s([] { return Trace{"base"}; }, nullptr);
  EXPECT_EQ(s.Snapshot().first, Trace{"base"});
}

}  // namespace
}  // namespace lumect::state
