#pragma once
// Eight bytes at a time, for scans over text: a word's bytes that meet a test are flagged by
// their high bit. Only the lowest flag of a mask is exact (a borrow may flag bytes above a true
// one), which is what a scan for the first match needs.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tc::words {

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHigh = 0x8080808080808080;

inline std::uint64_t load(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bytes below n (n at most 0x80).
constexpr std::uint64_t below(std::uint64_t x, unsigned char n) { return (x - kOnes * n) & ~x & kHigh; }
// Bytes equal to c.
constexpr std::uint64_t equal(std::uint64_t x, unsigned char c) { return below(x ^ (kOnes * c), 1); }
// The position of the lowest flagged byte of a non-zero mask.
inline std::size_t firstFlagged(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

}  // namespace tc::words
