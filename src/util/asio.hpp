#pragma once
// The names every layer uses for Asio: the namespace alias, error codes and coroutines, whose
// frames come from the block cache; socket reads that know when they drained the socket.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "util/block_cache.hpp"
#include "util/drained_reads.hpp"

namespace tc {
namespace asio = boost::asio;
using boost::system::error_code;
template <class T = void>
using awaitable = asio::awaitable<T>;
}  // namespace tc
