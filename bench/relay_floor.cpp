// The least a TCP relay can do, for bench/websocket.sh: what relaying costs on this machine
// whoever does it, beside tc-proxy and HAProxy.
//
//   relay_floor LISTEN_PORT UPSTREAM_PORT THREADS
//
// Each thread runs an edge-triggered epoll loop with a listener of its own (SO_REUSEPORT) on
// 127.0.0.1:LISTEN_PORT and joins every connection it accepts to a new one to
// 127.0.0.1:UPSTREAM_PORT. A message costs one recv and one send: a read shorter than the
// buffer has drained the socket, and the next bytes bring a new edge. No framing, no parsing,
// no timers: the WebSocket handshake passes through as bytes, as through HAProxy in TCP mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBuffer = 64 * 1024;

struct Tunnel;

struct End {
  int fd = -1;
  End* peer = nullptr;
  Tunnel* tunnel = nullptr;
  std::string pending;  // read from this end, not yet taken by the peer's socket
};

struct Tunnel {
  End a, b;
  bool closed = false;
  ~Tunnel() {
    if (a.fd >= 0) ::close(a.fd);
    if (b.fd >= 0) ::close(b.fd);
  }
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Sends what it can; the rest waits in `from.pending` for the peer's socket to take it.
bool sendOn(End& from, const char* data, std::size_t size) {
  const ssize_t w = ::send(from.peer->fd, data, size, MSG_NOSIGNAL);
  if (w < 0 && errno != EAGAIN) return false;
  const std::size_t sent = w > 0 ? static_cast<std::size_t>(w) : 0;
  from.pending.assign(data + sent, size - sent);
  return true;
}

// Moves what `e` has read to its peer: first what was left over, then reads until a short one.
// False once either side ended or failed.
bool pump(End& e, char* buf) {
  if (!e.pending.empty()) {
    const std::string rest = std::move(e.pending);
    if (!sendOn(e, rest.data(), rest.size())) return false;
    if (!e.pending.empty()) return true;
  }
  while (true) {
    const ssize_t n = ::recv(e.fd, buf, kBuffer, 0);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    if (!sendOn(e, buf, static_cast<std::size_t>(n))) return false;
    if (!e.pending.empty() || static_cast<std::size_t>(n) < kBuffer) return true;
  }
}

void loop(int listenPort, int upstreamPort) {
  const int one = 1;
  const int ep = ::epoll_create1(0);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in at = loopback(listenPort);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 1024) != 0) {
    std::perror("relay_floor: listen");
    std::exit(1);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the listener
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);

  std::vector<std::unique_ptr<Tunnel>> tunnels;
  std::vector<char> buf(kBuffer);
  std::array<epoll_event, 128> events;
  const sockaddr_in upstream = loopback(upstreamPort);
  while (true) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    bool anyClosed = false;
    for (int i = 0; i < n; ++i) {
      auto* e = static_cast<End*>(events[i].data.ptr);
      if (e == nullptr) {
        int client;
        while ((client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          auto t = std::make_unique<Tunnel>();
          t->a.fd = client;
          t->b.fd = ::socket(AF_INET, SOCK_STREAM, 0);
          if (::connect(t->b.fd, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) !=
              0)
            continue;  // the client is closed with the tunnel
          // Connected while blocking; relayed without, like the client.
          ::fcntl(t->b.fd, F_SETFL, O_NONBLOCK);
          for (End* side : {&t->a, &t->b}) {
            ::setsockopt(side->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event add{};
            add.events = EPOLLIN | EPOLLOUT | EPOLLET;
            add.data.ptr = side;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, side->fd, &add);
          }
          t->a.peer = &t->b;
          t->b.peer = &t->a;
          t->a.tunnel = t->b.tunnel = t.get();
          tunnels.push_back(std::move(t));
        }
        continue;
      }
      // A tunnel closed earlier in this batch is freed only after it.
      Tunnel* t = e->tunnel;
      if (t->closed) continue;
      bool ok = true;
      if ((events[i].events & EPOLLOUT) && !e->peer->pending.empty())
        ok = pump(*e->peer, buf.data());
      if (ok && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) ok = pump(*e, buf.data());
      if (!ok) t->closed = anyClosed = true;
    }
    if (anyClosed) std::erase_if(tunnels, [](const auto& t) { return t->closed; });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: relay_floor LISTEN_PORT UPSTREAM_PORT THREADS\n");
    return 2;
  }
  const int listenPort = std::atoi(argv[1]);
  const int upstreamPort = std::atoi(argv[2]);
  std::vector<std::thread> threads;
  for (int i = std::max(1, std::atoi(argv[3])); i > 0; --i)
    threads.emplace_back(loop, listenPort, upstreamPort);
  for (auto& t : threads) t.join();
}
