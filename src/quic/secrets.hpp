#pragma once
// The keys behind stateless reset tokens and Retry tokens. Random at every process start,
// shared read-only by the loops, never written anywhere: a restart invalidates outstanding
// tokens, which only costs clients a new handshake.
#include <array>
#include <cstdint>
#include <memory>

#include "quic/connection_id.hpp"

namespace tc::quic {

struct Secrets {
  std::array<std::uint8_t, 32> statelessReset{};
  std::array<std::uint8_t, 32> retryToken{};

  static std::shared_ptr<const Secrets> generate() {
    auto s = std::make_shared<Secrets>();
    randomBytes(s->statelessReset.data(), s->statelessReset.size());
    randomBytes(s->retryToken.data(), s->retryToken.size());
    return s;
  }
};

}  // namespace tc::quic
