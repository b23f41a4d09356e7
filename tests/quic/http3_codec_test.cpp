// The HTTP/3 codec's per-stream deadlines and output bound, against an in-process nghttp3
// client whose bytes reach the codec directly (no QUIC under it): a request body that stops
// coming and an answer the peer never acknowledges both end in a stream reset, and the
// stream never holds more than its bound of unacknowledged answer.
#include <gtest/gtest.h>

#include <nghttp3/nghttp3.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "quic/http3_codec.hpp"

namespace {
using namespace tc;

struct FakeTransport : quic::QuicTransport {
  std::vector<std::pair<std::int64_t, std::uint64_t>> resets;
  void wake() override {}
  void consumed(std::int64_t, std::size_t) override {}
  void shutdownStreamRead(std::int64_t, std::uint64_t) override {}
  void shutdownStreamWrite(std::int64_t, std::uint64_t) override {}
  void resetStream(std::int64_t id, std::uint64_t code) override { resets.emplace_back(id, code); }
  void idle() override {}
};

struct ClientDeleter {
  void operator()(nghttp3_conn* c) const { nghttp3_conn_del(c); }
};

// Moves what `from` has to send into `to`. Returns the bytes moved on request stream 0.
// `ack` false: the sender never learns they arrived, as with a peer that stops acknowledging.
std::size_t pump(nghttp3_conn* from, nghttp3_conn* to, bool ack) {
  std::size_t onStream0 = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    std::int64_t sid = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> vec{};
    nghttp3_ssize n = nghttp3_conn_writev_stream(from, &sid, &fin, vec.data(), vec.size());
    if (n < 0 || sid < 0) break;
    std::string bytes;
    for (nghttp3_ssize i = 0; i < n; ++i)
      bytes.append(reinterpret_cast<const char*>(vec[i].base), vec[i].len);
    if (bytes.empty() && !fin) break;
    nghttp3_conn_read_stream(to, sid, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             bytes.size(), fin);
    nghttp3_conn_add_write_offset(from, sid, bytes.size());
    if (ack) nghttp3_conn_add_ack_offset(from, sid, bytes.size());
    if (sid == 0) onStream0 += bytes.size();
  }
  return onStream0;
}

nghttp3_nv field(const char* n, const char* v) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(v)), std::strlen(n), std::strlen(v),
          NGHTTP3_NV_FLAG_NONE};
}

struct Case {
  const char* name;
  const char* method;
  bool bodyStalls;  // the client sends headers and then nothing
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Http3Deadline : public ::testing::TestWithParam<Case> {};

TEST_P(Http3Deadline, StalledStreamIsResetAndItsHandlerStops) {
  const Case& c = GetParam();
  asio::io_context ioc;
  FakeTransport transport;
  http::ServerOptions opts;
  opts.readTimeout = std::chrono::milliseconds(300);
  opts.writeTimeout = std::chrono::milliseconds(300);
  bool handlerFailed = false;
  bool handlerDone = false;
  http::Handler handler = [&](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    char buf[4096];
    while (true) {
      auto res = co_await r.body->read(asio::buffer(buf));
      if (res.ec == asio::error::eof) break;
      if (res.ec) {
        handlerFailed = true;
        handlerDone = true;
        co_return;
      }
    }
    // 1 MiB answer the client never acknowledges.
    auto res = co_await w.write(std::string(1 << 20, 'x'));
    handlerFailed = res.ec.failed();
    handlerDone = true;
  };
  auto session = std::make_shared<quic::Http3Session>(transport, ioc.get_executor(),
                                                      "127.0.0.1:4000", handler, opts);
  ASSERT_TRUE(session->start({3, 7, 11}, 100));

  nghttp3_callbacks cbs{};
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  nghttp3_conn* raw = nullptr;
  ASSERT_EQ(nghttp3_conn_client_new(&raw, &cbs, &settings, nullptr, nullptr), 0);
  std::unique_ptr<nghttp3_conn, ClientDeleter> client(raw);
  ASSERT_EQ(nghttp3_conn_bind_control_stream(raw, 2), 0);
  ASSERT_EQ(nghttp3_conn_bind_qpack_streams(raw, 6, 10), 0);
  std::array<nghttp3_nv, 4> nv{field(":method", c.method), field(":scheme", "https"),
                               field(":authority", "shop.test"), field(":path", "/")};
  nghttp3_data_reader never{[](nghttp3_conn*, std::int64_t, nghttp3_vec*, std::size_t,
                               std::uint32_t*, void*, void*) -> nghttp3_ssize {
    return NGHTTP3_ERR_WOULDBLOCK;
  }};
  ASSERT_EQ(nghttp3_conn_submit_request(raw, 0, nv.data(), nv.size(),
                                        c.bodyStalls ? &never : nullptr, nullptr),
            0);

  std::size_t answerBytes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (transport.resets.empty() && std::chrono::steady_clock::now() < until) {
    pump(raw, session->native(), true);
    answerBytes += pump(session->native(), raw, false);
    ioc.run_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(transport.resets.size(), 1u);
  EXPECT_EQ(transport.resets[0].first, 0);
  EXPECT_EQ(transport.resets[0].second, static_cast<std::uint64_t>(NGHTTP3_H3_REQUEST_CANCELLED));
  // Unacknowledged answer stays within the stream's bound (256 KiB plus one piece and framing).
  EXPECT_LT(answerBytes, 384u * 1024);
  if (!c.bodyStalls) {
    EXPECT_GT(answerBytes, 128u * 1024);  // it did flow up to the bound
  }
  // The handler learns at once that its stream is gone.
  for (int i = 0; i < 50 && !handlerDone; ++i) ioc.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(handlerDone);
  EXPECT_TRUE(handlerFailed);
  session->detach();
  ioc.run_for(std::chrono::milliseconds(50));
}

INSTANTIATE_TEST_SUITE_P(Streams, Http3Deadline,
                         ::testing::Values(Case{"BodyNeverComes", "POST", true},
                                           Case{"AnswerNeverAcknowledged", "GET", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
