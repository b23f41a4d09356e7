/*
 * Pulls the server name and the ALPN list out of raw TLS bytes without consuming them. The
 * handshake message is first pieced together from its records, then walked field by field with a
 * reader whose failure flag sticks. No state is kept between calls, so after an incomplete result
 * the caller passes the bytes again from the start, with more appended. The output is written only
 * once the extensions are reached.
 */
#include "tls/client_hello.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <string>

namespace tc {

bool ClientHelloInfo::offers(std::string_view proto) const {
  return std::find(alpn.begin(), alpn.end(), proto) != alpn.end();
}

namespace {

// Bounds-checked big-endian reader; any overrun marks it failed.
struct Reader {
  std::span<const std::uint8_t> b;
  std::size_t pos = 0;
  bool failed = false;

  // Reporting 0 after a failure makes later non-empty reads fail too and ends the loops that test
  // it, so callers can check once after several reads.
  std::size_t left() const { return failed ? 0 : b.size() - pos; }
  std::uint32_t num(int n) {
    if (left() < static_cast<std::size_t>(n)) {
      failed = true;
      return 0;
    }
    // The bytes 0x01 0x2C give 1 * 256 + 44 = 300.
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[pos++];
    return v;
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (left() < n) {
      failed = true;
      return {};
    }
    auto s = b.subspan(pos, n);
    pos += n;
    return s;
  }
  // If the length overruns, the failure is marked on this reader, while the one returned is merely
  // empty.
  Reader sub(int lenBytes) { return Reader{bytes(num(lenBytes))}; }
};

void readExtensions(Reader ext, ClientHelloInfo& out) {
  // A malformed extension ends the loop or is passed over; what was gathered before it stays, and
  // the parse still reports ok.
  while (ext.left() >= 4) {
    std::uint32_t type = ext.num(2);
    Reader data = ext.sub(2);
    if (type == 0) {  // server_name
      Reader list = data.sub(2);
      while (list.left() >= 3) {
        std::uint32_t nameType = list.num(1);
        auto name = list.bytes(list.num(2));
        if (nameType == 0 && !list.failed) {
          out.serverName.clear();
          for (auto c : name) out.serverName.push_back(asciiLower(static_cast<char>(c)));
          break;
        }
      }
    } else if (type == 16) {  // application_layer_protocol_negotiation
      Reader list = data.sub(2);
      while (list.left() >= 1) {
        auto p = list.bytes(list.num(1));
        if (list.failed) break;
        // Names are at least one byte long; an empty one could match nothing we offer.
        if (p.empty()) continue;
        // Appended without clearing, so the caller should start with an empty list.
        out.alpn.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
      }
    }
  }
}

}  // namespace

HelloStatus parseClientHello(std::span<const std::uint8_t> bytes, ClientHelloInfo& out) {
  // Reassemble the handshake message from consecutive handshake records.
  std::basic_string<std::uint8_t> hs;
  std::size_t pos = 0;
  while (true) {
    // pos never passes the end, as the length check below comes before each advance, so this
    // subtraction cannot wrap.
    if (bytes.size() - pos < 5) return HelloStatus::incomplete;
    if (bytes[pos] != 0x16 || bytes[pos + 1] != 0x03) return HelloStatus::invalid;
    std::size_t len = (std::size_t{bytes[pos + 3]} << 8) | bytes[pos + 4];
    if (len == 0 || len > (1u << 14)) return HelloStatus::invalid;
    if (bytes.size() - pos - 5 < len) return HelloStatus::incomplete;
    hs.append(bytes.data() + pos + 5, len);
    pos += 5 + len;
    if (hs.size() >= 4) {
      if (hs[0] != 0x01) return HelloStatus::invalid;
      std::size_t msgLen = (std::size_t{hs[1]} << 16) | (std::size_t{hs[2]} << 8) | hs[3];
      if (msgLen > (1u << 16)) return HelloStatus::invalid;
      // The 4 header bytes are not part of msgLen: a length of 508 needs 512 bytes, so records of
      // 300 and 212 bytes take two rounds.
      if (hs.size() >= 4 + msgLen) break;
    }
  }
  Reader r{std::span<const std::uint8_t>(hs).subspan(4)};
  r.num(2);              // legacy_version
  r.bytes(32);           // random
  r.sub(1);              // session id
  r.sub(2);              // cipher suites
  r.sub(1);              // compression methods
  if (r.failed) return HelloStatus::invalid;
  if (r.left() == 0) return HelloStatus::ok;  // no extensions
  Reader ext = r.sub(2);
  if (r.failed) return HelloStatus::invalid;
  readExtensions(ext, out);
  return HelloStatus::ok;
}

}  // namespace tc
