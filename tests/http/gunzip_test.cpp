#include "http/gunzip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace tc::http {
namespace {

// Gzip of `zeros` zero bytes followed by `tail`, compressed block by block so the input never
// exists whole: a bomb of a few kilobytes for many megabytes.
std::string gzipped(std::size_t zeros, std::string_view tail = {}) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  char buf[16 * 1024];
  auto push = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
  };
  const std::string block(1 << 20, '\0');
  for (std::size_t left = zeros; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    push(std::string_view(block).substr(0, n), Z_NO_FLUSH);
    left -= n;
  }
  push(tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// Drains everything the fed input yields, checking the size of every step.
bool drain(Gunzip& g, std::string& out, std::size_t& largestStep) {
  while (g.pending()) {
    auto step = g.next();
    if (!step.ok) return false;
    largestStep = std::max(largestStep, step.data.size());
    out.append(step.data);
  }
  return true;
}

TEST(Gunzip, BombComesOutInBoundedSteps) {
  constexpr std::size_t inflated = 64u << 20;
  const std::string bomb = gzipped(inflated);
  ASSERT_LT(bomb.size(), 128u << 10);

  // A caller with a limit stops early; the decoder has produced no more than one step beyond.
  Gunzip limited;
  limited.feed(bomb);
  std::size_t produced = 0;
  while (limited.pending() && produced < (1u << 20)) {
    auto step = limited.next();
    ASSERT_TRUE(step.ok);
    ASSERT_LE(step.data.size(), Gunzip::maxStep);
    produced += step.data.size();
  }
  EXPECT_LE(produced, (1u << 20) + Gunzip::maxStep);
  EXPECT_TRUE(limited.pending());

  // A caller that goes on gets everything, one bounded step at a time.
  Gunzip all;
  all.feed(bomb);
  std::size_t total = 0, steps = 0;
  while (all.pending()) {
    auto step = all.next();
    ASSERT_TRUE(step.ok);
    ASSERT_LE(step.data.size(), Gunzip::maxStep);
    ASSERT_EQ(step.data.find_first_not_of('\0'), std::string_view::npos);
    total += step.data.size();
    ++steps;
  }
  EXPECT_EQ(total, inflated);
  EXPECT_GE(steps, inflated / Gunzip::maxStep);
  EXPECT_TRUE(all.finished());
}

TEST(Gunzip, PiecewiseInputDecodesExactly) {
  // Random text after the zeros, fed in uneven pieces, so steps end at every kind of boundary.
  std::mt19937 rng(7);
  std::string text(300'000, ' ');
  for (char& ch : text) ch = static_cast<char>('a' + rng() % 26);
  const std::string z = gzipped(200'000, text);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, z.size()}) {
    SCOPED_TRACE(piece);
    Gunzip g;
    std::string out;
    std::size_t largest = 0;
    for (std::size_t pos = 0; pos < z.size(); pos += piece) {
      g.feed(std::string_view(z).substr(pos, piece));
      ASSERT_TRUE(drain(g, out, largest));
    }
    EXPECT_TRUE(g.finished());
    EXPECT_LE(largest, Gunzip::maxStep);
    ASSERT_EQ(out.size(), 200'000 + text.size());
    EXPECT_EQ(out.find_first_not_of('\0'), 200'000u);
    EXPECT_EQ(out.substr(200'000), text);
  }
}

TEST(Gunzip, CorruptTruncatedAndTrailingInput) {
  const std::string z = gzipped(100'000, "end");
  std::string out;
  std::size_t largest = 0;

  Gunzip corrupt;
  std::string bad = z;
  bad[bad.size() / 2] ^= 0x55;
  bad[bad.size() / 2 + 1] ^= 0x55;
  corrupt.feed(bad);
  EXPECT_FALSE(drain(corrupt, out, largest));
  EXPECT_FALSE(corrupt.pending());
  EXPECT_FALSE(corrupt.finished());

  Gunzip notGzip;
  notGzip.feed("plain text, not gzip");
  EXPECT_FALSE(drain(notGzip, out, largest));

  Gunzip cut;
  out.clear();
  cut.feed(std::string_view(z).substr(0, z.size() - 8));  // the length and checksum are missing
  EXPECT_TRUE(drain(cut, out, largest));
  EXPECT_FALSE(cut.finished());

  // Bytes after the end of the stream are ignored.
  Gunzip trailing;
  out.clear();
  const std::string withTail = z + "garbage";
  trailing.feed(withTail);
  EXPECT_TRUE(drain(trailing, out, largest));
  EXPECT_TRUE(trailing.finished());
  EXPECT_EQ(out.size(), 100'003u);
  trailing.feed("more");
  EXPECT_FALSE(trailing.pending());
}

}  // namespace
}  // namespace tc::http
