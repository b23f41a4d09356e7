#include "tls/record_layer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tc::tls {
namespace {

using Event = RecordLayer::Event;

RecordLayer::Secret secret(unsigned char seed) {
  RecordLayer::Secret s;
  s.size = 32;
  for (std::size_t i = 0; i < s.size; ++i) s.bytes[i] = static_cast<unsigned char>(seed + i);
  return s;
}

// A server's layer and a peer's, each sealing what the other opens.
struct Ends {
  RecordLayer server = *RecordLayer::make(0x1301, secret(1), secret(2), 0);
  RecordLayer peer = *RecordLayer::make(0x1301, secret(2), secret(1), 0);
  std::vector<unsigned char> record = std::vector<unsigned char>(RecordLayer::kMaxRecord);

  // The peer seals `content` as a record of inner type `type`; the server opens it.
  RecordLayer::Opened send(unsigned char type, const std::string& content,
                           std::string* got = nullptr) {
    const std::string_view piece(content);
    if (peer.sealRecord(type, {&piece, 1}, record.data()) == 0)
      return {Event::failed, 0, -1, false};
    std::vector<unsigned char> plain(RecordLayer::kMaxRecord);
    const RecordLayer::Opened o = server.open(record.data(), plain.data());
    if (got) got->assign(reinterpret_cast<const char*>(plain.data()), o.plain);
    return o;
  }
};

const std::string kKeyUpdate("\x18\x00\x00\x01\x00", 5);

// What the server makes of each post-handshake record a peer may send, well or badly formed.
// A record after a key update opens only if the server moved its key on at the right record.
TEST(RecordLayer, PostHandshakeRecordsFromAPeer) {
  struct Step {
    unsigned char type;
    std::string content;
    Event event;
    int alert = 0;
    bool peerRotates = false;  // the record ended a key update: the peer's key moves on too
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::string zeros(5, '\0');
  const Case cases[] = {
      {"data, then data with padding after its type",
       // (sealed with "type" 0, which is padding: the real type is the 0x17 inside)
       {{23, "hello", Event::data}, {0, "hi" + std::string("\x17", 1) + zeros, Event::data}}},
      {"nothing but padding", {{0, zeros, Event::failed, 10}}},
      {"an empty data record is nothing to read", {{23, "", Event::none}}},
      {"close_notify", {{21, std::string("\x01\x00", 2), Event::closed}}},
      {"user_canceled is let pass", {{21, std::string("\x01\x5a", 2), Event::none}}},
      {"the peer's fatal alert", {{21, std::string("\x02\x28", 2), Event::failed, 40}}},
      {"an alert of three bytes", {{21, std::string("\x02\x28\x00", 3), Event::failed, 50}}},
      {"a key update, then data under the new key",
       {{22, kKeyUpdate, Event::none, 0, true}, {23, "after", Event::data}}},
      {"a key update in two records",
       {{22, kKeyUpdate.substr(0, 2), Event::none},
        {22, kKeyUpdate.substr(2), Event::none, 0, true},
        {23, "after", Event::data}}},
      {"data between the pieces of a key update",
       {{22, kKeyUpdate.substr(0, 2), Event::none}, {23, "x", Event::failed, 10}}},
      {"data after a key update in its record", {{22, kKeyUpdate + "x", Event::failed, 10}}},
      {"a key update of two bytes",
       {{22, std::string("\x18\x00\x00\x02\x00\x00", 6), Event::failed, 50}}},
      {"a key update asking for what does not exist",
       {{22, std::string("\x18\x00\x00\x01\x02", 5), Event::failed, 47}}},
      {"a session ticket from the client",
       {{22, std::string("\x04\x00\x00\x00", 4), Event::failed, 10}}},
      {"an empty handshake record", {{22, "", Event::failed, 10}}},
      {"change_cipher_spec inside a record", {{20, "\x01", Event::failed, 10}}},
      {"an unknown content type", {{99, "x", Event::failed, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ends e;
    for (const Step& s : c.steps) {
      std::string got;
      const RecordLayer::Opened o = e.send(s.type, s.content, &got);
      ASSERT_EQ(o.event, s.event);
      EXPECT_EQ(o.alert, s.alert);
      if (s.event == Event::data) {
        EXPECT_EQ(got, s.content.substr(0, s.content.find('\x17')));
      }
      if (s.peerRotates) {
        ASSERT_GT(e.peer.sealKeyUpdate(e.record.data()), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace tc::tls
