#include "http/h2_session_memory.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <string>

namespace tc::http {
namespace {

std::string sendAll(nghttp2_session* s) {
  std::string out;
  const std::uint8_t* data = nullptr;
  while (true) {
    ssize_t n = nghttp2_session_mem_send(s, &data);
    if (n <= 0) return out;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

TEST(SessionMemory, FrameBufferGoesOnItsOwnPagesAndSurvivesTheirRelease) {
  SessionMemory memory;
  nghttp2_session_callbacks* cbs = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&cbs), 0);
  nghttp2_session* session = nullptr;
  {
    SessionMemory::Placing placing(memory);
    ASSERT_EQ(nghttp2_session_server_new3(&session, cbs, nullptr, nullptr, memory.mem()), 0);
  }
  nghttp2_session_callbacks_del(cbs);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t placed = memory.releasable();
  EXPECT_GE(placed, 16u * 1024);
  EXPECT_EQ(placed % page, 0u);

  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  EXPECT_EQ(sendAll(session).size(), 9u);
  memory.release();
  // Frames written into the given-back pages come out whole. A large one spans them all.
  const std::uint8_t ping[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, ping);
  EXPECT_EQ(sendAll(session), std::string("\0\0\x08\x06\0\0\0\0\0abcdefgh", 17));
  memory.release();
  const std::string debug(16000, 'x');
  nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR,
                        reinterpret_cast<const std::uint8_t*>(debug.data()), debug.size());
  const std::string goaway = sendAll(session);
  ASSERT_EQ(goaway.size(), 9u + 8 + debug.size());
  EXPECT_EQ(goaway.substr(17), debug);
  EXPECT_EQ(memory.releasable(), placed) << "blocks made after setup stay with malloc";

  nghttp2_session_del(session);
  EXPECT_EQ(memory.releasable(), 0u) << "the freed block is forgotten";
  memory.release();  // and never touched again
}

}  // namespace
}  // namespace tc::http
