#include "http/h2_session_image.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tc::http {
namespace {

std::string frameBytes(std::uint8_t type, std::size_t length) {
  std::string f{static_cast<char>(length >> 16),
                static_cast<char>(length >> 8),
                static_cast<char>(length),
                static_cast<char>(type),
                0,
                0,
                0,
                0,
                1};
  return f + std::string(length, 'p');
}

// Every cut of a client's bytes: between frames and only there is the edge.
TEST(FrameEdge, OnlyBetweenFrames) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string bytes = preface + frameBytes(NGHTTP2_SETTINGS, 0) +
                            frameBytes(NGHTTP2_PING, 8) + frameBytes(NGHTTP2_DATA, 70000);
  const std::set<std::size_t> edges{24, 33, 50, bytes.size()};
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t cut = 0; cut <= bytes.size(); cut += cut < 60 ? 1 : 997) {
    FrameEdge edge;
    edge.feed(data, cut);
    EXPECT_EQ(edge.atEdge(), edges.count(cut) == 1) << cut;
    edge.feed(data + cut, bytes.size() - cut);
    EXPECT_TRUE(edge.atEdge()) << cut;
  }
  FrameEdge bytewise;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytewise.feed(data + i, 1);
    EXPECT_EQ(bytewise.atEdge(), edges.count(i + 1) == 1) << i;
  }
}

// A peer of a server session, in memory: what it decodes of each answer.
struct Peer {
  std::map<std::int32_t, std::vector<std::pair<std::string, std::string>>> fields;
  std::map<std::int32_t, std::string> bodies;
  std::vector<std::string> paths;  // what a server saw requested
};

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
             void* user) {
  auto* peer = static_cast<Peer*>(user);
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":path") peer->paths.push_back(v);
  peer->fields[frame->hd.stream_id].emplace_back(n, v);
  return 0;
}

int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
           std::size_t len, void* user) {
  static_cast<Peer*>(user)->bodies[id].append(reinterpret_cast<const char*>(data), len);
  return 0;
}

nghttp2_session* newSession(bool server, Peer& peer) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &onData);
  nghttp2_session* s = nullptr;
  if (server)
    nghttp2_session_server_new(&s, cbs, &peer);
  else
    nghttp2_session_client_new(&s, cbs, &peer);
  nghttp2_session_callbacks_del(cbs);
  return s;
}

std::string sendAll(nghttp2_session* s) {
  std::string out;
  const std::uint8_t* data = nullptr;
  for (ssize_t n; (n = nghttp2_session_mem_send(s, &data)) > 0;)
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return out;
}

bool feed(nghttp2_session* s, const std::string& bytes) {
  return nghttp2_session_mem_recv(s, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Both ways until neither has anything to say.
void exchange(nghttp2_session* client, nghttp2_session* server) {
  for (int round = 0; round < 100; ++round) {
    const std::string up = sendAll(client), down = sendAll(server);
    if (up.empty() && down.empty()) return;
    ASSERT_TRUE(feed(server, up));
    ASSERT_TRUE(feed(client, down));
  }
  FAIL() << "no end to the exchange";
}

void serverSettings(nghttp2_session* s) {
  const std::array<nghttp2_settings_entry, 2> settings{
      {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}}};
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
}

// A field as nghttp2 takes it, pointing into `name` and `value`.
nghttp2_nv field(const std::string& name, const std::string& value, std::uint8_t flags) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), flags};
}

std::int32_t request(nghttp2_session* client, const std::string& path) {
  const std::string method = ":method", get = "GET", scheme = ":scheme", https = "https",
                    p = ":path", authority = ":authority", host = "image.test";
  constexpr auto kNoIndex = NGHTTP2_NV_FLAG_NO_INDEX;
  const std::array<nghttp2_nv, 4> fields{
      field(method, get, kNoIndex), field(scheme, https, kNoIndex),
      field(authority, host, kNoIndex), field(p, path, kNoIndex)};
  return nghttp2_submit_request(client, nullptr, fields.data(), fields.size(), nullptr, nullptr);
}

// An answer with `count` fields of about 100 bytes that the encoder indexes, and a body.
void answer(nghttp2_session* server, std::int32_t id, const std::string& tag, int count,
            std::vector<std::pair<std::string, std::string>>& sent, std::string& body) {
  sent = {{":status", "200"}};
  for (int i = 0; i < count; ++i)
    sent.emplace_back("x-" + tag + "-" + std::to_string(i),
                      std::string(90, static_cast<char>('a' + i % 26)));
  std::vector<nghttp2_nv> nv;
  for (const auto& [n, v] : sent) nv.push_back(field(n, v, NGHTTP2_NV_FLAG_NONE));
  nghttp2_data_provider provider{};
  provider.source.ptr = &body;
  provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
    auto* left = static_cast<std::string*>(src->ptr);
    const std::size_t n = std::min(length, left->size());
    std::copy_n(left->data(), n, buf);
    left->erase(0, n);
    if (left->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  ASSERT_EQ(nghttp2_submit_response(server, id, nv.data(), nv.size(), &provider), 0);
}

// A session taken over from its image serves the same client on: the client's settings, its
// connection window and the last stream carry over, and the client's decoder, its table full
// of the old encoder's entries, reads the new encoder's blocks right.
TEST(SessionImage, NewSessionServesTheClientOnWhereTheOldOneStood) {
  Peer client, oldServer, newServer;
  nghttp2_session* c = newSession(false, client);
  nghttp2_session* a = newSession(true, oldServer);
  const std::array<nghttp2_settings_entry, 4> clientSettings{
      {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000},
       {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 20000},
       {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 2048},
       {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}}};
  nghttp2_submit_settings(c, NGHTTP2_FLAG_NONE, clientSettings.data(), clientSettings.size());
  nghttp2_session_set_local_window_size(c, NGHTTP2_FLAG_NONE, 0, 4 << 20);
  serverSettings(a);
  std::vector<std::pair<std::string, std::string>> sent;
  std::string body;
  for (std::int32_t id : {1, 3}) {
    ASSERT_EQ(request(c, "/old"), id);
    exchange(c, a);
    body = std::string(3000, 'o');
    answer(a, id, "old" + std::to_string(id), 30, sent, body);  // 3 KiB of fields: some evicted
    exchange(c, a);
  }

  SessionImage image;
  ASSERT_TRUE(image.take(a));
  nghttp2_session* b = newSession(true, newServer);
  serverSettings(b);
  sendAll(b);
  ASSERT_TRUE(image.restore(b));
  sendAll(b);
  for (auto id : {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, NGHTTP2_SETTINGS_ENABLE_PUSH,
                  NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                  NGHTTP2_SETTINGS_MAX_FRAME_SIZE, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE})
    EXPECT_EQ(nghttp2_session_get_remote_settings(b, id),
              nghttp2_session_get_remote_settings(a, id))
        << id;
  EXPECT_EQ(nghttp2_session_get_remote_window_size(b), nghttp2_session_get_remote_window_size(a));
  EXPECT_EQ(nghttp2_session_get_last_proc_stream_id(b), 3);
  EXPECT_TRUE(newServer.paths.size() == 1 && newServer.paths[0] == "/")
      << "the image's own request";
  nghttp2_session_del(a);

  // Twice, so that the second answer's fields are the new encoder's references.
  for (std::int32_t id : {5, 7}) {
    ASSERT_EQ(request(c, "/new"), id);
    exchange(c, b);
    EXPECT_EQ(newServer.paths.back(), "/new");
    std::string sending(5000, 'n');
    answer(b, id, "new", 30, sent, sending);
    // The client's stream window is 1,000 bytes: no more leaves before it grows.
    const std::string down = sendAll(b);
    std::size_t data = 0;
    for (std::size_t at = 0; at + 9 <= down.size();) {
      const std::size_t len = (std::uint8_t(down[at]) << 16) | (std::uint8_t(down[at + 1]) << 8) |
                              std::uint8_t(down[at + 2]);
      if (down[at + 3] == NGHTTP2_DATA) data += len;
      at += 9 + len;
    }
    EXPECT_LE(data, 1000u);
    ASSERT_TRUE(feed(c, down));
    exchange(c, b);
    EXPECT_TRUE(client.fields[id] == sent) << id;  // (not EXPECT_EQ: 3 KiB of values printed)
    EXPECT_TRUE(client.bodies[id] == std::string(5000, 'n')) << id;
  }

  // A HEADERS frame on a stream the old session had: the new one knows it is no new stream
  // (nghttp2 ignores it; a session that took none of the old one's state would serve it).
  const std::size_t seen = newServer.paths.size();
  const std::string again = std::string("\0\0\6\1\5\0\0\0\1", 9) + "\x82\x87\x84\x01\x01x";
  EXPECT_TRUE(feed(b, again));
  EXPECT_EQ(newServer.paths.size(), seen);
  nghttp2_session_del(b);
  nghttp2_session_del(c);
}

// A client that has not yet given back what it received: its window below the initial one is
// carried over by spending it again, as long as one stream's window lets it through.
TEST(SessionImage, ClientWindowBelowTheInitialOneIsSpentAgain) {
  for (const std::uint32_t streamWindow : {65535u, 50u}) {
    Peer client, server, next;
    nghttp2_session* c = newSession(false, client);
    nghttp2_session* a = newSession(true, server);
    serverSettings(a);
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, streamWindow};
    nghttp2_submit_settings(c, NGHTTP2_FLAG_NONE, &window, 1);
    std::vector<std::pair<std::string, std::string>> sent;
    for (std::int32_t id : {1, 3}) {  // 80 bytes in all, below any WINDOW_UPDATE's threshold
      ASSERT_EQ(request(c, "/"), id);
      exchange(c, a);
      std::string body(40, 'x');
      answer(a, id, "w", 1, sent, body);
      exchange(c, a);
      ASSERT_EQ(client.bodies[id].size(), 40u);
    }
    ASSERT_EQ(nghttp2_session_get_remote_window_size(a), 65535 - 80);
    SessionImage image;
    if (streamWindow < 80) {
      EXPECT_FALSE(image.take(a)) << "80 bytes cannot pass a stream window of 50";
    } else {
      ASSERT_TRUE(image.take(a));
      nghttp2_session* b = newSession(true, next);
      serverSettings(b);
      sendAll(b);
      ASSERT_TRUE(image.restore(b));
      EXPECT_GT(sendAll(b).size(), 80u);
      EXPECT_EQ(nghttp2_session_get_remote_window_size(b), 65535 - 80);
      EXPECT_EQ(nghttp2_session_want_write(b), 0);
      nghttp2_session_del(b);
    }
    nghttp2_session_del(a);
    nghttp2_session_del(c);
  }
}

}  // namespace
}  // namespace tc::http
