#include "util/page_blocks.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tc {
namespace {

std::size_t pagesInMemory(const char* block) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(PageBlocks::kSize / page);
  EXPECT_EQ(::mincore(const_cast<char*>(block), PageBlocks::kSize, in.data()), 0);
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST(PageBlocks, FreeBlocksAreReusedAndTheirPagesGoBack) {
  asio::io_context io;
  auto& pool = asio::use_service<PageBlocks>(io);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  PageBlocks::Block a = pool.take(PageBlocks::kSize);
  PageBlocks::Block b = pool.take(100);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.get()) % page, 0u) << "whole pages, no neighbour";
  std::memset(a.get(), 'x', PageBlocks::kSize);
  EXPECT_EQ(pagesInMemory(a.get()), PageBlocks::kSize / page);

  char* const first = a.get();
  a.reset();
  EXPECT_EQ(pool.resident(), 1u);
  PageBlocks::Block again = pool.take(PageBlocks::kSize);
  EXPECT_EQ(again.get(), first) << "a block still in memory is taken first";
  again.reset();

  pool.release();
  EXPECT_EQ(pool.resident(), 0u);
  EXPECT_EQ(pagesInMemory(first), 0u);
  PageBlocks::Block back = pool.take(PageBlocks::kSize);
  ASSERT_EQ(back.get(), first);
  EXPECT_EQ(back.get()[0], 0) << "given-back pages come back zero-filled";

  PageBlocks::Block large = pool.take(PageBlocks::kSize + 1);
  ASSERT_TRUE(large);
  std::memset(large.get(), 'y', PageBlocks::kSize + 1);
  large.reset();
  EXPECT_EQ(pool.resident(), 0u) << "a buffer larger than a block is the heap's";
}

TEST(PageBlocks, TheLoopsHeapTrimGivesBackWhatConnectionsLetGo) {
  asio::io_context io;
  auto& pool = asio::use_service<PageBlocks>(io);
  {
    std::vector<PageBlocks::Block> held;
    for (std::size_t i = 0; i * PageBlocks::kSize < HeapTrim::kAfter; ++i) {
      held.push_back(pool.take(PageBlocks::kSize));
      std::memset(held.back().get(), 'x', PageBlocks::kSize);
    }
  }
  EXPECT_GT(pool.resident(), 0u);
  io.run_for(HeapTrim::kEvery + std::chrono::milliseconds(500));
  EXPECT_EQ(pool.resident(), 0u);
}

}  // namespace
}  // namespace tc
