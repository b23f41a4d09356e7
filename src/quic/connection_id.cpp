#include "quic/connection_id.hpp"

#include <gnutls/crypto.h>

#include <cstdlib>

namespace tc::quic {

void randomBytes(std::uint8_t* out, std::size_t n) {
  // GNUTLS_RND_RANDOM is the generator GnuTLS itself uses for nonces and IDs.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, n) != 0) std::abort();
}

ngtcp2_cid issueCid(unsigned loop) {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  cid.data[0] = static_cast<std::uint8_t>(loop >> 8);
  cid.data[1] = static_cast<std::uint8_t>(loop);
  randomBytes(cid.data + 2, kCidLength - 2);
  return cid;
}

}  // namespace tc::quic
