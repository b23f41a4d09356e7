#pragma once
#include "http/async.hpp"

namespace tc {

// Copies src to dst until reading src ends or fails. A failed write drops that direction's
// bytes from then on; only the read decides when the copy ends.
//
// A plain TCP source is waited on before anything is taken for its bytes, so a quiet
// direction holds neither buffer nor pipe; between two plain TCP sockets a bulk flow moves
// with splice(2) and never passes through user memory.
awaitable<void> pumpBytes(http::ByteStream& dst, http::ByteStream& src);

}  // namespace tc
