/*
 * Drives nghttp2 sessions in memory, with the server session allocating through SessionMemory, and
 * checks which of its blocks sit on pages that can be given back. Blocks made while a Placing
 * object lives count in placed(); release() then returns what it can, and the session must still
 * write correct frames afterwards. Exchange pairs such a server with a client and carries bytes
 * between them with sendAll(), so that streams really open and close.
 */
#include "http/h2_session_memory.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstring>
#include <string>

namespace tc::http {
namespace {

// The pointer nghttp2 hands out holds only until the next call on the session, so each piece is
// copied at once. Zero means nothing is left to send; an error ends the loop too and shows only as
// shorter output.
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
  asio::io_context io;
  SessionMemory memory(asio::use_service<PageBlocks>(io));
  nghttp2_session_callbacks* cbs = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&cbs), 0);
  nghttp2_session* session = nullptr;
  {
    SessionMemory::Placing placing(memory);
    ASSERT_EQ(nghttp2_session_server_new3(&session, cbs, nullptr, nullptr, memory.mem()), 0);
  }
  nghttp2_session_callbacks_del(cbs);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t placed = memory.placed();
  // With 4 KiB pages this asks for at least 16384 + 4096 = 20480 bytes, five pages.
  EXPECT_GE(placed, 16u * 1024 + page) << "the frame buffer and the stream map";
  EXPECT_EQ(placed % page, 0u);

  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  EXPECT_EQ(sendAll(session).size(), 9u);
  memory.release();
  // Frames written into the given-back pages come out whole. A large one spans them all.
  const std::uint8_t ping[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, ping);
  // Length 8, type 6, no flags, stream 0, then the payload: 9 + 8 = 17 bytes. The count is passed
  // because the text starts with a zero byte.
  EXPECT_EQ(sendAll(session), std::string("\0\0\x08\x06\0\0\0\0\0abcdefgh", 17));
  memory.release();
  // With the 8 fixed GOAWAY bytes the payload is 16008, under the default frame limit of 16384, so
  // one frame carries it.
  const std::string debug(16000, 'x');
  nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR,
                        reinterpret_cast<const std::uint8_t*>(debug.data()), debug.size());
  const std::string goaway = sendAll(session);
  ASSERT_EQ(goaway.size(), 9u + 8 + debug.size());
  EXPECT_EQ(goaway.substr(17), debug);
  EXPECT_EQ(memory.placed(), placed) << "blocks made after setup stay with malloc";

  nghttp2_session_del(session);
  EXPECT_EQ(memory.placed(), 0u) << "the freed block is forgotten";
  memory.release();  // and never touched again
}

// A server session with a client talking to it, both in memory.
struct Exchange {
  // Declared before memory, which uses a service of this context, so it is destroyed after it.
  asio::io_context io;
  SessionMemory memory{asio::use_service<PageBlocks>(io)};
  nghttp2_session* server = nullptr;
  nghttp2_session* client = nullptr;
  int answers = 0;  // complete answers the client got

  Exchange() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    {
      SessionMemory::Placing placing(memory);
      nghttp2_session_server_new3(&server, cbs, nullptr, nullptr, memory.mem());
    }
    // The server already took its copy of the callbacks, so only the client counts answers. The
    // server's user pointer is null and could not stand for an Exchange.
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* self) {
          if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
            ++static_cast<Exchange*>(self)->answers;
          return 0;
        });
    nghttp2_session_client_new(&client, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // As the server runs: no RFC 7540 priorities, so closed streams leave the map at once.
    const nghttp2_settings_entry noPriorities{NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1};
    nghttp2_submit_settings(server, NGHTTP2_FLAG_NONE, &noPriorities, 1);
    nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);
    pump();
  }
  ~Exchange() {
    nghttp2_session_del(client);
    nghttp2_session_del(server);
  }
  // Each round carries client bytes up, then server bytes down. A SETTINGS exchange needs a second
  // round for the client's acknowledgement; a request or an answer fits in one.
  void pump() {
    for (int i = 0; i < 4; ++i) {
      const std::string up = sendAll(client);
      nghttp2_session_mem_recv(server, reinterpret_cast<const std::uint8_t*>(up.data()), up.size());
      const std::string down = sendAll(server);
      nghttp2_session_mem_recv(client, reinterpret_cast<const std::uint8_t*>(down.data()),
                               down.size());
    }
  }
  static nghttp2_nv field(const char* name, const char* value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name),
            std::strlen(value), NGHTTP2_NV_FLAG_NONE};
  }
  // Without a data provider the HEADERS frame also ends the client's side, so the stream stays
  // open only until answer() is called with the returned id.
  std::int32_t request() {
    const nghttp2_nv head[] = {field(":method", "GET"), field(":scheme", "https"),
                               field(":path", "/"), field(":authority", "a.test")};
    const std::int32_t id = nghttp2_submit_request(client, nullptr, head, 4, nullptr, nullptr);
    pump();
    return id;
  }
  void answer(std::int32_t id) {
    const nghttp2_nv head[] = {field(":status", "200")};
    nghttp2_submit_response(server, id, head, 1, nullptr);
    pump();
  }
};

// Blocks that carry their size for the cache: zeroed when asked for so, their bytes kept when
// they grow or shrink, and each freed to where it came from (the sanitizer build checks that).
TEST(SessionMemory, SmallBlocksKeepTheirBytesThroughTheCache) {
  asio::io_context io;
  SessionMemory memory(asio::use_service<PageBlocks>(io));
  nghttp2_mem* mem = memory.mem();
  void* a = mem->malloc(150, mem->mem_user_data);
  // Dirties the block before freeing it, so that a calloc served from the same memory would show
  // any byte left unzeroed.
  std::memset(a, 0xab, 150);
  mem->free(a, mem->mem_user_data);
  auto* b = static_cast<char*>(mem->calloc(1, 140, mem->mem_user_data));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(b, 140), std::string(140, '\0'));
  std::memset(b, 'x', 140);
  // Shrinks, grows, shrinks and grows again. The smallest size is 20, so the first 20 bytes must
  // survive every step.
  for (const std::size_t size : {100u, 5000u, 20u, 300u}) {
    b = static_cast<char*>(mem->realloc(b, size, mem->mem_user_data));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b, std::min<std::size_t>(size, 20)), std::string(std::min<std::size_t>(size, 20), 'x'))
        << size;
  }
  mem->free(b, mem->mem_user_data);
  mem->free(nullptr, mem->mem_user_data);
  EXPECT_EQ(memory.placed(), 0u);
}

TEST(SessionMemory, StreamMapPagesGoBackOnlyWhileNoStreamIsOpen) {
  Exchange x;
  // Later rounds open a stream on pages the round before gave back.
  for (int round = 1; round <= 3; ++round) {
    const std::int32_t id = x.request();
    ASSERT_GT(id, 0);
    x.memory.release();
    EXPECT_GT(x.memory.resident(), 0u) << "an open stream keeps its map page";
    x.answer(id);
    EXPECT_EQ(x.answers, round) << "the session works on the pages it got back";
    x.memory.release();
    EXPECT_EQ(x.memory.resident(), 0u) << "with no stream open, every placed page goes";
  }

}

}  // namespace
}  // namespace tc::http
