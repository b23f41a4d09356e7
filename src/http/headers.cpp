#include "http/headers.hpp"

#include "util/byte_words.hpp"
#include "util/text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace tc::http {
namespace {

// Per byte: 0 outside token chars, else the byte in lower case (kLowerToken) or upper case
// (kUpperToken); no token char is 0, so one lookup both checks and converts.
constexpr auto tokenTable(bool upperCase) {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (!isTokenChar(ch)) continue;
    const char lower = asciiLower(ch);
    t[c] = upperCase && lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 32) : lower;
  }
  return t;
}
constexpr auto kLowerToken = tokenTable(false);
constexpr auto kUpperToken = tokenTable(true);

// Per byte of x (seven-bit bytes only), the high bit where the byte lies in [lo, hi]: exact for
// every byte, unlike words::below, whose borrow may flag bytes above a true one.
constexpr std::uint64_t inRange(std::uint64_t x, unsigned char lo, unsigned char hi) {
  using words::kHigh;
  using words::kOnes;
  const std::uint64_t fromLo = (x | kHigh) - kOnes * lo;  // high bit kept where x >= lo
  const std::uint64_t aboveHi = x + kOnes * (0x7f - hi);  // high bit set where x > hi
  return fromLo & ~aboveHi & kHigh;
}

// One eight-byte word of a name in canonical form, when each of its bytes is a letter, a digit
// or '-' (what almost every name is made of); false, with nothing written, for any other byte.
// afterDash: whether the byte before the word was '-' or the word starts the name.
bool canonicalWord(char* to, const char* from, bool afterDash) {
  using words::kHigh;
  using words::kOnes;
  const std::uint64_t x = words::load(from);
  const std::uint64_t lowered = x | kOnes * 0x20;  // letters lowered; digits, '-' as they are
  const std::uint64_t letter = inRange(lowered, 'a', 'z');
  const std::uint64_t dash = inRange(x, '-', '-');
  if ((x & kHigh) != 0 || (letter | dash | inRange(x, '0', '9')) != kHigh) return false;
  const std::uint64_t upper = ((dash << 8) | (afterDash ? 0x80 : 0)) & letter;
  const std::uint64_t out = lowered & ~(upper >> 2);
  std::memcpy(to, &out, 8);
  return true;
}

// The canonical form of a name of eight bytes or more, word by word (the last one overlapping
// the word before it); false when a byte needs the byte-wise path, which then decides.
bool canonicalWords(char* to, std::string_view name) {
  const std::size_t size = name.size();
  if (size < 8) return false;
  for (std::size_t at = 0;;) {
    if (!canonicalWord(to + at, name.data() + at, at == 0 || name[at - 1] == '-')) return false;
    if (at + 8 == size) return true;
    at = std::min(at + 8, size - 8);
  }
}

// Writes the canonical form of name into out, reusing its room.
void canonicalInto(std::string& out, std::string_view name) {
  out.resize(name.size());
  char* to = out.data();
  if (canonicalWords(to, name)) return;
  bool up = true;
  for (char c : name) {
    const char mapped = (up ? kUpperToken : kLowerToken)[static_cast<unsigned char>(c)];
    if (mapped == 0) {
      out.assign(name);  // not a token: kept as it came
      return;
    }
    *to++ = mapped;
    up = mapped == '-';
  }
}

// Eight bytes at once: ASCII 'A'-'Z' to lower case, every other byte as it is. Per byte, the
// low seven bits plus 0x3f reach the high bit from 'A' on, plus 0x25 above 'Z'; no sum
// carries into the next byte.
std::uint64_t lower8(std::uint64_t x) {
  using words::kHigh;
  const std::uint64_t low = x & ~kHigh;
  const std::uint64_t fromA = low + 0x3f3f3f3f3f3f3f3f;
  const std::uint64_t aboveZ = low + 0x2525252525252525;
  const std::uint64_t upperCase = ~x & kHigh & (fromA ^ aboveZ);
  return x | (upperCase >> 2);
}

// Fewer than eight bytes as one word, by loads that overlap rather than a loop: two strings
// loaded alike compare equal exactly when their bytes do.
std::uint64_t loadShort(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (std::uint64_t{hi} << 32);
  }
  if (n == 0) return 0;
  const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  return byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
}

bool sameWord(std::uint64_t x, std::uint64_t y) { return x == y || lower8(x) == lower8(y); }
}  // namespace

bool detail::iequalsSameSize(const char* a, const char* b, std::size_t n) noexcept {
  if (n < 8) return sameWord(loadShort(a, n), loadShort(b, n));
  // Whole words, the last one overlapping the word before it.
  for (std::size_t i = 0; i + 8 < n; i += 8)
    if (!sameWord(words::load(a + i), words::load(b + i))) return false;
  return sameWord(words::load(a + n - 8), words::load(b + n - 8));
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out;
  canonicalInto(out, name);
  return out;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : *this)
    if (iequals(f.first, name)) return &f.second;
  return nullptr;
}

std::string_view Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? std::string_view(*v) : std::string_view();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : *this)
    if (iequals(f.first, name)) out.emplace_back(f.second);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) {
    setOwned(name, std::string(value));
    return;
  }
  // Into the first spare slot (its room reused) before removing: the value may view a field
  // that removing moves. Removing touches only the fields in use.
  const std::size_t spare = size_;
  canonicalInto(fields_[spare].first, name);
  fields_[spare].second.assign(value);
  remove(name);
  std::swap(fields_[size_++], fields_[spare]);
}

void Headers::setOwned(std::string_view name, std::string value) {
  remove(name);
  if (size_ < fields_.size()) {
    Field& f = fields_[size_++];
    canonicalInto(f.first, name);
    f.second = std::move(value);
    return;
  }
  fields_.emplace_back(canonicalHeaderKey(name), std::move(value));
  ++size_;
}

void Headers::push(std::string_view name, std::string_view value, bool canonical) {
  if (size_ < fields_.size()) {
    Field& f = fields_[size_++];
    if (canonical) canonicalInto(f.first, name);
    else f.first.assign(name);
    f.second.assign(value);
    return;
  }
  // Growing moves the fields, and name or value may view one of them: both are copied first.
  Field f{canonical ? canonicalHeaderKey(name) : std::string(name), std::string(value)};
  fields_.push_back(std::move(f));
  ++size_;
}

void Headers::add(std::string_view name, std::string_view value) { push(name, value, true); }

// Stable: the fields kept stay in order; the removed ones become spare slots.
void Headers::remove(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (iequals(fields_[i].first, name)) continue;
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

bool Headers::hasToken(std::string_view name, std::string_view token) const {
  for (const auto& f : *this)
    if (iequals(f.first, name) &&
        anyListElement(f.second, [&](std::string_view part) { return iequals(part, token); }))
      return true;
  return false;
}

}  // namespace tc::http
