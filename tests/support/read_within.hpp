#pragma once
// One read from a blocking-style test client, given up after a time limit.
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>

namespace tc::testsupport {

// Asynchronous so that the wait can be bounded: a TLS stream may hold whole records it has
// already taken off the socket, which polling the socket cannot see. ec is timed_out when
// nothing came within the limit. The stream's executor must belong to io.
template <class Stream>
std::size_t readSomeWithin(boost::asio::io_context& io, Stream& s, boost::asio::mutable_buffer buf,
                           std::chrono::milliseconds limit, boost::system::error_code& ec) {
  std::size_t n = 0;
  bool done = false;
  s.async_read_some(buf, [&](boost::system::error_code e, std::size_t got) {
    ec = e;
    n = got;
    done = true;
  });
  io.restart();
  io.run_for(limit);
  if (!done) {
    s.lowest_layer().cancel();
    io.restart();
    io.run();
    ec = boost::asio::error::timed_out;
    n = 0;
  }
  return n;
}

}  // namespace tc::testsupport
