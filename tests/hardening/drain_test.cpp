// A graceful stop on the real listeners: accepting stops at once, an idle keep-alive
// connection closes, a request in flight finishes (told to close), HTTP/2 gets GOAWAY, and
// what is still open when the drain time ends is cut.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "hardening/h2_client.hpp"
#include "hardening/proxy_harness.hpp"
#include "hardening/upstream.hpp"
#include "lifecycle/graceful_stop.hpp"
#include "tls/acme_x509.hpp"
#include "tls/cert_manager.hpp"
#include "tls/cert_store.hpp"

namespace {
using namespace tc::hardening;
using namespace std::chrono_literals;
namespace asio = boost::asio;

tcp::socket connectTo(asio::io_context& io, unsigned short port) {
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return s;
}

TEST(Drain, InFlightFinishesIdleClosesTheRestIsCut) {
  RecordingUpstream slow(RecordingUpstream::Mode::slow);
  RecordingUpstream silent(RecordingUpstream::Mode::silent);
  HarnessOptions o;
  o.tls = true;
  ProxyHarness proxy(proxySite("slow.test", slow.url()), o);
  proxy.writeSite("silent.conf", proxySite("silent.test", silent.url()));
  proxy.reload();
  auto cert = tc::acme::makeValidationCert("slow.test", "test");
  ASSERT_TRUE(cert);
  std::string err;
  ASSERT_TRUE(proxy.server->manager->store().save("slow.test", cert->certPem, cert->keyPem, err));

  asio::io_context io;
  tcp::socket idle = connectTo(io, proxy.port);
  tcp::socket busy = connectTo(io, proxy.port);
  asio::write(busy, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: slow.test\r\n\r\n")));
  tcp::socket stuck = connectTo(io, proxy.port);
  asio::write(stuck, asio::buffer(std::string("GET /b HTTP/1.1\r\nHost: silent.test\r\n\r\n")));
  h2::Client h2(proxy.tlsPort, "slow.test");
  std::this_thread::sleep_for(300ms);  // both requests reached their upstreams

  std::vector<tc::ServingLoop> loops{{&proxy.worker, &proxy.registry}};
  auto cut = asio::co_spawn(proxy.control, tc::drainLoops(loops, 2000ms), asio::use_future);

  // No new connection is taken.
  std::this_thread::sleep_for(200ms);
  boost::system::error_code ec;
  tcp::socket late(io);
  late.connect({asio::ip::make_address("127.0.0.1"), proxy.port}, ec);
  EXPECT_TRUE(ec || readAnswer(late.native_handle(), 500ms).closed);

  EXPECT_TRUE(readAnswer(idle.native_handle(), 2000ms).closed);
  Answer a = readAnswer(busy.native_handle(), 3000ms);
  EXPECT_TRUE(a.data.starts_with("HTTP/1.1 200")) << a.data;
  EXPECT_NE(a.data.find("Connection: close"), std::string::npos) << a.data;
  EXPECT_TRUE(a.closed);
  auto end = h2.readToEnd();
  EXPECT_TRUE(end.goaway);
  EXPECT_EQ(end.error, 0u);
  EXPECT_TRUE(end.closed);

  ASSERT_EQ(cut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cut.get(), 1u);  // the request its upstream never answers
  EXPECT_TRUE(readAnswer(stuck.native_handle(), 1000ms).closed);
}

}  // namespace
