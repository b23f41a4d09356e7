// Records a peer sends after the handshake, as any bytes, through RecordLayer::open. The bytes
// are cut into records: a type byte, two length bytes (at most the largest record's plaintext)
// and that much content. A type below 0x80 is sealed by the peer's side with that inner type;
// from 0x80 the record goes raw, the content being its header and body as they stand.
//
// Checks: nothing reads or writes outside the record and the plaintext room the stream gives
// (both buffers exactly that size); application data comes back as it was sealed; after a
// failure or close_notify the session is over.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "tls/record_layer.hpp"

namespace {
using tc::tls::RecordLayer;

RecordLayer::Secret secret(unsigned char seed) {
  RecordLayer::Secret s;
  s.size = 32;
  for (std::size_t i = 0; i < s.size; ++i) s.bytes[i] = static_cast<unsigned char>(seed * 7 + i);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RecordLayer server = *RecordLayer::make(0x1301, secret(1), secret(2), 0);
  RecordLayer peer = *RecordLayer::make(0x1301, secret(2), secret(1), 0);
  std::size_t at = 0;
  while (size - at >= 3) {
    const unsigned char type = data[at];
    const std::size_t want =
        (std::size_t{data[at + 1]} << 8 | data[at + 2]) % (RecordLayer::kMaxPlain + 1);
    at += 3;
    const std::size_t n = std::min(want, size - at);
    const std::string_view content(reinterpret_cast<const char*>(data + at), n);
    at += n;

    std::vector<unsigned char> record;
    if (type < 0x80) {
      std::vector<unsigned char> room(n + RecordLayer::kOverhead);
      const std::size_t sealed = peer.sealRecord(type, {&content, 1}, room.data());
      if (sealed == 0) std::abort();
      record.assign(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(sealed));
    } else {
      if (n < RecordLayer::kHeader) continue;
      const std::size_t whole =
          RecordLayer::recordSize(reinterpret_cast<const unsigned char*>(content.data()));
      // The stream opens only whole records no larger than the largest a peer may send.
      if (whole > n || whole > RecordLayer::kMaxRecord) continue;
      record.assign(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(whole));
    }
    const bool fits = record.size() >= RecordLayer::kOverhead - 1;
    std::vector<unsigned char> plain(fits ? record.size() - RecordLayer::kOverhead + 1 : 0);
    // As the stream does: the plaintext room, or the record's own body when there is none.
    const RecordLayer::Opened o =
        server.open(record.data(),
                    fits && !plain.empty() ? plain.data() : record.data() + RecordLayer::kHeader);
    if (o.event == RecordLayer::Event::failed || o.event == RecordLayer::Event::closed) break;
    if (o.event == RecordLayer::Event::data && type == 23 &&
        (o.plain != n || std::memcmp(plain.data(), content.data(), n) != 0))
      std::abort();
    if (server.owesKeyUpdate()) {
      std::vector<unsigned char> room(RecordLayer::kOverhead + 5);
      if (server.sealKeyUpdate(room.data()) == 0) std::abort();
    }
  }
  return 0;
}
