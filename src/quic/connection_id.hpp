#pragma once
// Connection IDs this server issues, and the table key for any connection ID.
//
// Every ID we issue starts with the index of the event loop that owns the connection (two
// bytes, big-endian), followed by random bytes. A datagram that reaches another loop's socket
// (the client moved to a new address, so the kernel's SO_REUSEPORT hash picked another socket)
// is handed to the owner named in its Destination Connection ID.
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

namespace tc::quic {

inline constexpr std::size_t kCidLength = 18;

// A connection ID as a fixed-size value: no allocation per lookup.
struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};

  CidKey() = default;
  CidKey(const std::uint8_t* p, std::size_t n) : len(static_cast<std::uint8_t>(n)) {
    std::memcpy(data.data(), p, std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN));
  }
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
  bool operator==(const CidKey& o) const {
    return len == o.len && std::memcmp(data.data(), o.data.data(), len) == 0;
  }
};

struct CidHash {
  std::size_t operator()(const CidKey& k) const noexcept {
    // IDs are random past the loop prefix: their bytes are a hash already.
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.data.data()), k.len));
  }
};

// A fresh ID for a connection owned by `loop`.
ngtcp2_cid issueCid(unsigned loop);

// The owning loop of an ID we issued (right length); nullopt for any other ID.
inline std::optional<unsigned> cidOwner(const std::uint8_t* dcid, std::size_t len) {
  if (len != kCidLength) return std::nullopt;
  return static_cast<unsigned>(dcid[0]) << 8 | dcid[1];
}

// Random bytes from GnuTLS's generator.
void randomBytes(std::uint8_t* out, std::size_t n);

}  // namespace tc::quic
