#pragma once
// Parser reads (Beast's async_read_some and async_read_header) without Beast's composed-operation
// layers, for Beast's parsers and ours alike (anything with put, put_eof, got_some and
// is_header_done). Bytes the buffer already holds are parsed at once, where Beast's operation would
// post its completion through the event loop; the stream is read only when the parser needs
// more. The results are Beast's: one parse step per call, end_of_stream when the stream ends
// before any byte of a message, the parser's own verdict on an end after some.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace tc::http {

// One parse step on the buffered bytes; need_more when they do not make one.
template <class Parser>
boost::system::error_code parseBuffered(boost::beast::flat_buffer& b, Parser& p) {
  boost::system::error_code ec = boost::beast::http::error::need_more;
  if (b.size() > 0) {
    ec = {};
    b.consume(p.put(b.data(), ec));
  }
  return ec;
}

// As bhttp::async_read_some (or, with toHeadEnd, async_read_header): parse steps, reading the
// stream as needed, until one is made (or the head is complete). One coroutine frame either
// way. Callers whose bytes may already be buffered try parseBuffered first, which needs none.
template <class Stream, class Parser>
boost::asio::awaitable<boost::system::error_code> parseSome(Stream& s, boost::beast::flat_buffer& b,
                                                            Parser& p, bool toHeadEnd = false) {
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec = parseBuffered(b, p);
  while (true) {
    if (ec == bhttp::error::need_more) {
      const std::size_t room = boost::beast::read_size(b, 64 * 1024);
      if (room == 0) co_return bhttp::error::buffer_overflow;
      auto [rec, n] = co_await s.async_read_some(b.prepare(room),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
      b.commit(n);
      if (rec == boost::asio::error::eof) {
        if (!p.got_some()) co_return bhttp::error::end_of_stream;
        ec = {};
        p.put_eof(ec);
        if (!ec && toHeadEnd && !p.is_header_done()) ec = bhttp::error::partial_message;
        co_return ec;
      }
      if (rec) co_return rec;
    } else if (ec || !toHeadEnd || p.is_header_done()) {
      co_return ec;
    }
    ec = parseBuffered(b, p);
  }
}

// As bhttp::async_read_header: parse steps until the head is complete.
template <class Stream, class Parser>
boost::asio::awaitable<boost::system::error_code> parseHeader(Stream& s, boost::beast::flat_buffer& b,
                                                              Parser& p) {
  return parseSome(s, b, p, true);
}

}  // namespace tc::http
