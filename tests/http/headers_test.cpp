#include "http/headers.hpp"
#include "http/request.hpp"
#include "util/free_room.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <cstring>

#include <string>
#include <utility>
#include <vector>

namespace tc::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields listed(const Headers& h) { return Fields(h.begin(), h.end()); }

// clear() keeps the fields as spare slots: none of them may show again, and removing,
// copying and moving see only the fields in use.
TEST(Headers, SpareSlotsNeverShow) {
  const std::string longValue(40, 'v');  // past the small-string room: the slot keeps a heap buffer
  Headers h;
  h.add("x-first", longValue);
  h.add("Via", "a");
  h.add("x-first", "again");
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_FALSE(h.has("X-First"));

  h.add("accept", "*/*");
  h.addRaw("x-Raw", "kept as given");
  h.add("Via", "b");
  EXPECT_EQ(listed(h), (Fields{{"Accept", "*/*"}, {"x-Raw", "kept as given"}, {"Via", "b"}}));

  h.add("via", "c");
  h.remove("VIA");  // stable: the rest keep their order
  h.add("Via", "d");
  EXPECT_EQ(listed(h), (Fields{{"Accept", "*/*"}, {"x-Raw", "kept as given"}, {"Via", "d"}}));
  h.set("Accept", longValue);
  EXPECT_EQ(listed(h), (Fields{{"x-Raw", "kept as given"}, {"Via", "d"}, {"Accept", longValue}}));
  EXPECT_EQ(h.values("via"), (std::vector<std::string_view>{"d"}));
  EXPECT_TRUE(h.hasToken("Via", "d"));

  h.clear();
  h.add("Only", "one");
  const Headers copy = h;
  EXPECT_EQ(listed(copy), (Fields{{"Only", "one"}}));
  Headers assigned;
  assigned.add("Old", "x");
  assigned = h;
  EXPECT_EQ(listed(assigned), (Fields{{"Only", "one"}}));
  Headers moved = std::move(h);
  EXPECT_EQ(listed(moved), (Fields{{"Only", "one"}}));
  EXPECT_TRUE(h.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  h.add("After", "move");
  EXPECT_EQ(listed(h), (Fields{{"After", "move"}}));
}

// A name or value that views one of the fields themselves, while the list grows and while
// set() moves the fields around.
TEST(Headers, TextViewingItsOwnFields) {
  Headers h;
  h.add("A", "short");
  for (int i = 0; i < 20; ++i) h.addRaw(h.begin()->first, h.get("A"));
  EXPECT_EQ(h.values("a"), std::vector<std::string_view>(21, "short"));
  h.add("B", "x");
  h.set("A", h.get("B"));
  h.set("B", h.get("A"));
  EXPECT_EQ(listed(h), (Fields{{"A", "x"}, {"B", "x"}}));
  const std::string longValue(40, 'c');
  h.add("C", longValue);
  h.set("A", h.get("C"));  // into a spare slot; removing A then moves C
  h.set("B", h.get("B"));
  EXPECT_EQ(listed(h), (Fields{{"C", longValue}, {"A", longValue}, {"B", "x"}}));
}

// An idle connection's trim must give the room back; emptying by assignment keeps it.
// Names compared eight bytes at a time: the case folds only for letters, at every position,
// in the full words and in the tail.
TEST(Headers, CaseInsensitiveNamesAndTheCanonicalForm) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"via", "VIA", true},
      {"Content-Length", "content-length", true},
      {"Content-Length", "Content-Lengtx", false},
      {"X-Forwarded-For", "x-forwarded-fOR", true},
      {"Transfer-Encoding", "TRANSFER-ENCODING", true},
      {"Transfer-Encoding", "Transfer-Encodinh", false},
      {"abcdefgh", "ABCDEFGH", true},
      {"abcdefgh", "ABCDEFGI", false},
      {"@[`{", "`{@[", false},     // next to the letters: no case to fold
      {"a@", "A`", false},
      {"x\xc1", "X\xe1", false},  // bytes past ASCII compare as they are
      {"x\xc1", "X\xc1", true},
      {"Keep-Alive", "Keep-Alive!", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  // Every length and position: words, overlapping tails and short loads must each see a
  // byte that differs, and only a case difference fold away.
  for (std::size_t n = 1; n <= 20; ++n)
    for (std::size_t at = 0; at < n; ++at) {
      std::string a(n, 'k'), upper = a, other = a;
      upper[at] = 'K';
      other[at] = 'j';
      EXPECT_TRUE(iequals(a, upper)) << n << " " << at;
      EXPECT_FALSE(iequals(a, other)) << n << " " << at;
    }
  EXPECT_EQ(canonicalHeaderKey("x-real-ip"), "X-Real-Ip");
  EXPECT_EQ(canonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("x_odd~name"), "X_odd~name");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");  // not a token: kept as it came
  EXPECT_EQ(canonicalHeaderKey("bad:Name"), "bad:Name");
  // Against the rule spelled out byte by byte, for every length and position (words, their
  // boundaries, a '-' ending one word before a letter starting the next) and the bytes next to
  // each range a word-wise test has to tell apart.
  const auto reference = [](std::string_view name) {
    const auto token = [](unsigned char c) {
      return c > 0x20 && c < 0x7f && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
    };
    if (!std::all_of(name.begin(), name.end(), token)) return std::string(name);
    std::string out(name);
    bool up = true;
    for (char& c : out) {
      c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                               : std::tolower(static_cast<unsigned char>(c)));
      up = c == '-';
    }
    return out;
  };
  const std::string probes = std::string("aAzZ09-_~`@[{/:,.+ ") + '\x7f' + '\x80' + '\xff' + '\0';
  for (std::size_t n = 1; n <= 20; ++n)
    for (std::size_t at = 0; at < n; ++at)
      for (char c : probes)
        for (const char* fill : {"b", "-", "Q"}) {
          std::string name(n, *fill);
          name[at] = c;
          EXPECT_EQ(canonicalHeaderKey(name), reference(name)) << n << " " << at << " " << int(c);
        }
}

TEST(FreeRoom, GivesBackWhatEmptyingKeeps) {
  const std::string longText(300, 'x');
  std::string out = longText;
  out = std::string{};
  ASSERT_GE(out.capacity(), longText.size());  // why the helper exists
  freeRoom(out);
  EXPECT_LT(out.capacity(), longText.size());

  std::vector<char> text(longText.begin(), longText.end());
  text = {};
  ASSERT_GE(text.capacity(), longText.size());
  freeRoom(text);
  EXPECT_EQ(text.capacity(), 0u);

  Request req;
  req.target = longText;
  req.headers.add("x-long", longText);
  req.clear();
  freeRoom(req);
  EXPECT_LT(req.target.capacity(), longText.size());
  EXPECT_TRUE(req.headers.empty());
  req.headers.add("x-after", "v");  // still usable
  EXPECT_EQ(req.headers.get("X-After"), "v");
}

}  // namespace
}  // namespace tc::http
