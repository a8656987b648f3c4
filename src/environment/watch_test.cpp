// The source watch hub against real folders: watches follow folders as they appear.
#include "environment/watch.h"

#include <atomic>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/context.h"
#include "tests/support/temp_home.h"

namespace lumect::environment {
namespace {

using testsupport::TempHome;

// The hook runs on the hub's thread, so what it touches lives until TearDown has closed the
// subscription (the last one stops the hub).
class WatchHubFolders : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sub_) sub_->Close();
    SetWatchHubOptions({});
  }
  TempHome home_;
  std::string outer_ = home_.WorkDir() + "/plugins";
  std::string inner_ = outer_ + "/nested";
  std::atomic<SourceSubscription*> watching_{nullptr};
  std::atomic<std::uint64_t> versionBefore_{0};
  std::atomic<bool> once_{false};
  std::promise<void> madeInner_;
  std::shared_ptr<SourceSubscription> sub_;
};

// A folder made inside another just before that one's watch exists raises no event: the hub
// still watches it, and what changed before any watch saw it invalidates the subscription.
TEST_F(WatchHubFolders, FolderMadeWhileItsParentGetsItsWatchIsFound) {
  ASSERT_FALSE(WatchHubRunning());
  SetWatchHubOptions({.BeforeWatch = [this](const std::string& dir) {
    if (dir != outer_ || once_.exchange(true)) return;
    TempHome::Write(inner_ + "/x.yaml", "tools: []\n");
    if (auto* s = watching_.load()) versionBefore_ = s->Version();
    madeInner_.set_value();
  }});
  auto [sub, st] = SubscribeSources({{inner_, true}});
  sub_ = sub;
  if (!st) GTEST_SKIP() << "no native watcher: " << st.error().Text();
  watching_ = sub.get();

  std::filesystem::create_directory(outer_);
  auto made = madeInner_.get_future();
  ASSERT_EQ(made.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The hub holds its lock through the whole reconciliation, so this sees its end.
  EXPECT_TRUE(sub->Dirs().contains(inner_));
  EXPECT_GT(sub->Version(), versionBefore_.load());

  // The folder's own watch reports a later write.
  (void)sub->Events().TryRecv();
  TempHome::Write(inner_ + "/y.yaml", "tools: []\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  EXPECT_TRUE(sub->Events().Recv(ctx));
  cancel();
}

// A recursive entry linked out of the folder it was declared in (a skills folder linked to a
// large tree) is watched as the one folder it names; below a declared folder the watched folders
// are capped.
TEST_F(WatchHubFolders, LinkedTreesAreNotWalkedAndLargeOnesAreCapped) {
  const std::string big = home_.Root() + "/big";
  std::string deep = big;
  for (int i = 0; i < 20; ++i) deep += "/d" + std::to_string(i);
  std::filesystem::create_directories(deep);
  const std::string claude = home_.WorkDir() + "/.claude";
  std::filesystem::create_directories(claude);
  std::filesystem::create_directory_symlink(big, claude + "/skills");
  const std::string plain = home_.WorkDir() + "/.lumect/skills";
  std::filesystem::create_directories(plain + "/one");

  EXPECT_EQ(normalizeWatchSpecs({{claude + "/skills", true}, {plain, true}}),
            (std::vector<WatchSpec>{{canonicalWatchPath(big), false},
                                    {canonicalWatchPath(plain), true}}));

  auto [sub, st] = SubscribeSources({{claude + "/skills", true}, {plain, true}});
  sub_ = sub;
  if (!sub->Native()) GTEST_SKIP() << "no native watcher: " << st.error().Text();
  auto dirs = sub->Dirs();
  EXPECT_FALSE(dirs.contains(canonicalWatchPath(big + "/d0")));
  EXPECT_TRUE(dirs.contains(canonicalWatchPath(plain + "/one")));

  const std::string wide = home_.WorkDir() + "/wide";
  for (size_t i = 0; i < kMaxWatchedFolders + 50; ++i) {
    std::filesystem::create_directories(wide + "/f" + std::to_string(i));
  }
  (void)sub->Update({{wide, true}});
  EXPECT_LE(sub->Dirs().size(), kMaxWatchedFolders + 2);  // the cap and the folder's own two
  EXPECT_GT(sub->Dirs().size(), kMaxWatchedFolders / 2);
}

}  // namespace
}  // namespace lumect::environment
