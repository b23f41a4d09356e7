#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <string_view>

#include "http/async.hpp"

namespace tc::http {

// Writes one piece of a body as it is, or framed as one chunk ("<hex size>\r\n", the data,
// "\r\n"). Nothing for an empty piece: in chunked framing that would end the body.
template <class Stream>
awaitable<error_code> writeBodyPiece(Stream& s, std::string_view data, bool chunked) {
  if (data.empty()) co_return error_code{};
  std::array<char, 20> size{};
  char* end = size.data();
  if (chunked) {
    end = std::to_chars(size.data(), size.data() + 16, data.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
  }
  std::array<asio::const_buffer, 3> bufs{asio::buffer(size.data(), end - size.data()),
                                         asio::buffer(data),
                                         asio::buffer("\r\n", chunked ? 2 : 0)};
  auto [ec, n] =
      co_await asio::async_write(s, bufs, wholeWrite, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace tc::http
