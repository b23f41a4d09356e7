// Connections to a loopback peer leave BBR, and only BBR: other algorithms and other peers
// keep what they have.
#include "util/loopback_pacing.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

namespace tc {
namespace {

using asio::ip::tcp;

// A non-loopback address of this machine, when it has one.
std::optional<asio::ip::address_v4> ownAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address_v4> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const asio::ip::address_v4 a(ntohl(in->sin_addr.s_addr));
    if (!a.is_loopback()) found = a;
  }
  ::freeifaddrs(list);
  return found;
}

// The algorithm of a connection to `to` that started with `start`, after unpaceLoopback;
// nullopt when this machine cannot start one with it.
std::optional<std::string> afterUnpacing(const asio::ip::address_v4& to, const std::string& start) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(to, 0));
  tcp::socket s(io);
  s.open(tcp::v4());
  if (!setCongestionControl(s, start)) return std::nullopt;
  s.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  unpaceLoopback(s);
  return congestionControl(s);
}

TEST(LoopbackPacing, OnlyBbrToALoopbackPeerChanges) {
  const auto loopback = asio::ip::address_v4::loopback();
  const auto own = ownAddress();
  struct Case {
    const char* start;
    bool loopbackPeer;
    bool keeps;
  };
  for (const Case& c : {Case{"bbr", true, false}, Case{"reno", true, true},
                        Case{"cubic", true, true}, Case{"bbr", false, true}}) {
    SCOPED_TRACE(std::string(c.start) + (c.loopbackPeer ? " to loopback" : " to own address"));
    if (!c.loopbackPeer && !own) continue;
    const auto after = afterUnpacing(c.loopbackPeer ? loopback : *own, c.start);
    if (!after) continue;  // the algorithm is not available here
    if (c.keeps) {
      EXPECT_EQ(*after, c.start);
    } else {
      EXPECT_TRUE(*after == "cubic" || *after == "reno") << *after;
    }
  }
}

}  // namespace
}  // namespace tc
