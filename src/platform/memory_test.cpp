#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace lumect::platform {
namespace {

TEST(MemoryTest, ReadsMachineAndProcessSizes) {
  const std::uint64_t total = TotalMemoryBytes();
  EXPECT_GT(total, 64ull << 20);  // any machine that runs the tests has more than 64 MiB

  const std::uint64_t before = ResidentBytes();
  ASSERT_GT(before, 0u);
  EXPECT_LT(before, total);
  // Touching 64 MiB must show up in the resident size (pages count only once written).
  constexpr size_t size = 64u << 20;
  auto block = std::make_unique<char[]>(size);
  std::memset(block.get(), 1, size);
  const std::uint64_t after = ResidentBytes();
  EXPECT_GE(after, before + size / 2);
  EXPECT_EQ(block[size - 1], 1);
}

}  // namespace
}  // namespace lumect::platform
