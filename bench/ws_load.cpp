// WebSocket load peers for bench/websocket.sh: an echo upstream and two load clients.
//
//   ws_load server PORT                                  echo upstream on 127.0.0.1:PORT
//   ws_load throughput HOST PORT HOSTHEADER SECONDS      one connection, 64 KiB frames
//   ws_load roundtrips HOST PORT HOSTHEADER CONNS SECONDS  CONNS connections, 32-byte echoes
//
// The clients print one number: echoed payload bytes per second, or round trips per second.
// Blocking sockets and a thread per connection keep the peers simple; they are the same for
// the direct and the tunnelled run, so their cost cancels out of the ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// Loops because send may take only part of the data: p and n move on by what was taken until
// nothing is left. False means that an unknown part of the data may already be sent, so callers
// drop the connection. MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a
// SIGPIPE that would end the process.
bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Frame header for a final frame; a client frame carries a zero mask key, which leaves the
// payload as it is and costs nothing to apply.
std::string frameHeader(int opcode, std::uint64_t len, bool mask) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | opcode));
  const int m = mask ? 0x80 : 0;
  // The length takes the shortest of three forms. A masked text frame of 32 bytes starts 0x81
  // 0xA0; 300 bytes give the marker 126, then 0x01 0x2C; 65536 no longer fits 16 bits and takes
  // the marker 127 and eight bytes, high byte first.
  if (len < 126) {
    h.push_back(static_cast<char>(m | static_cast<int>(len)));
  } else if (len < 65536) {
    h.push_back(static_cast<char>(m | 126));
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len));
  } else {
    h.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>(len >> s));
  }
  if (mask) h.append(4, '\0');
  return h;
}

std::string acceptKey(const std::string& key) {
  std::string t = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(t.data()), t.size(), d);
  unsigned char out[64];
  // The 20 digest bytes encode to 28 characters. EVP_EncodeBlock also writes a terminating NUL
  // that n does not count, so out needs at least 29 bytes.
  int n = EVP_EncodeBlock(out, d, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Reads until the blank line; leftover bytes stay in buf.
bool readHead(int fd, std::string& buf, std::string& head) {
  char chunk[4096];
  std::size_t end;
  // One recv may bring part of the head or more than all of it, so the search runs over everything
  // gathered so far. A peer that closes before the blank line makes this return false with head
  // untouched.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  head = buf.substr(0, end + 4);
  buf.erase(0, end + 4);
  return true;
}

// Echoes every frame back unmasked until the client goes away.
void serveEcho(int fd) {
  std::string buf;
  std::string head;
  if (!readHead(fd, buf, head)) return void(::close(fd));
  std::string key;
  // 19 is the length of the searched text, colon and space included, so the key runs from there to
  // the end of its line.
  if (auto at = head.find("Sec-WebSocket-Key: "); at != std::string::npos)
    key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      acceptKey(key) + "\r\n\r\n";
  if (!writeAll(fd, answer.data(), answer.size())) return void(::close(fd));
  std::vector<char> in(256 * 1024);
  std::string out;
  std::size_t have = 0;
  bool closing = false;
  // At the top of each round, in[0, have) holds bytes not yet echoed and starts at a frame
  // boundary. One recv may complete several frames, or none.
  while (!closing) {
    ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t pos = 0;
    out.clear();
    while (have - pos >= 2) {
      // Captures pos by reference, so b(i) is byte i of whichever frame the inner loop has
      // reached.
      auto b = [&](std::size_t i) { return static_cast<unsigned char>(in[pos + i]); };
      std::uint64_t len = b(1) & 0x7f;
      std::size_t hdr = 2;
      if (len == 126 || len == 127) {
        std::size_t ext = len == 126 ? 2 : 8;
        if (have - pos < 2 + ext) break;
        len = 0;
        for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | b(2 + i);
        hdr += ext;
      }
      const bool masked = b(1) & 0x80;
      std::size_t keyAt = hdr;
      if (masked) hdr += 4;
      // An incomplete frame is left untouched and its header is parsed again after the next recv.
      // Unmasking comes only after this check, so no payload is XORed twice.
      if (have - pos < hdr + len) break;
      char* payload = in.data() + pos + hdr;
      if (masked)
        for (std::size_t i = 0; i < len; ++i) payload[i] ^= in[pos + keyAt + i % 4];
      const int opcode = b(0) & 0x0f;
      out += frameHeader(opcode, len, false);
      out.append(payload, static_cast<std::size_t>(len));
      pos += hdr + static_cast<std::size_t>(len);
      // The close frame is already in out, so it is still echoed below before the outer loop ends.
      // Frames behind it are not read.
      if (opcode == 8) {
        closing = true;
        break;
      }
    }
    // Answers to all the frames completed by one recv leave in a single write.
    if (!out.empty() && !writeAll(fd, out.data(), out.size())) break;
    // Moves the unfinished tail to the front, which restores the frame boundary at offset 0. The
    // ranges may overlap, hence memmove.
    std::memmove(in.data(), in.data() + pos, have - pos);
    have -= pos;
    // Without room to grow, the next recv would be asked for 0 bytes and return 0, which the loop
    // takes for a closed peer.
    if (have == in.size()) in.resize(in.size() * 2);  // a frame larger than the buffer
  }
  ::close(fd);
}

int runServer(int port) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  // Runs until the process is killed; only a failed bind or listen returns. Each accepted socket
  // belongs to its detached thread, and serveEcho closes it.
  while (true) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveEcho, fd).detach();
  }
}

// A connected, upgraded client socket, or -1.
int openWebSocket(const char* host, int port, const std::string& hostHeader) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  // Sends small frames at once instead of holding them back until earlier data is acknowledged,
  // which would distort the round-trip figure.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req = "GET /ws HTTP/1.1\r\nHost: " + hostHeader +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::string buf;
  std::string head;
  // The first 12 characters are the version and status. Bytes behind the head also count as
  // failure: the caller gets only the socket, so they would be lost with buf, and an echo peer has
  // nothing to send before the first frame.
  if (!writeAll(fd, req.data(), req.size()) || !readHead(fd, buf, head) ||
      head.compare(0, 12, "HTTP/1.1 101") != 0 || !buf.empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int runThroughput(const char* host, int port, const std::string& hostHeader, double seconds) {
  int fd = openWebSocket(host, port, hostHeader);
  if (fd < 0) {
    std::fprintf(stderr, "upgrade failed\n");
    return 1;
  }
  constexpr std::size_t kPayload = 64 * 1024;
  // Built once and sent over and over: 14 header bytes (2, 8 for the length, 4 for the mask key)
  // and 65536 of payload.
  std::string frame = frameHeader(2, kPayload, true) + std::string(kPayload, 'x');
  std::atomic<bool> stop{false};
  // Sending needs its own thread. The echo server stops reading while its own write blocks, so a
  // single thread that wrote without reading could leave both sides stuck on full socket buffers.
  std::thread writer([&] {
    while (!stop.load(std::memory_order_relaxed))
      if (!writeAll(fd, frame.data(), frame.size())) break;
  });
  std::vector<char> in(256 * 1024);
  std::uint64_t bytes = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n <= 0) break;
    // Counts what arrives without parsing it, so the 10-byte header of each echoed frame is
    // included, about 0.015% of the total.
    bytes += static_cast<std::uint64_t>(n);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The flag alone cannot wake a writer blocked in send; the shutdown does. The socket is closed
  // only after the join, so its number cannot be reused while the writer still holds it.
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  std::printf("%.0f\n", static_cast<double>(bytes) / elapsed);
  return 0;
}

int runRoundTrips(const char* host, int port, const std::string& hostHeader, int conns,
                  double seconds) {
  std::vector<int> fds;
  // All connections are upgraded before the clock starts, so handshakes stay out of the measured
  // time. One failed upgrade ends the run.
  for (int i = 0; i < conns; ++i) {
    int fd = openWebSocket(host, port, hostHeader);
    if (fd < 0) {
      std::fprintf(stderr, "upgrade %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  const std::string message = frameHeader(1, 32, true) + std::string(32, 'r');
  // The server answers unmasked, so an echo is 34 bytes, while the message sent is 38 with its
  // mask key.
  const std::size_t echoSize = 2 + 32;
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> go{false};
  Clock::time_point deadline;  // set before go, read after it
  std::vector<std::thread> threads;
  for (int fd : fds) {
    // fd is copied because the loop variable changes while the threads run; the rest is shared by
    // reference and outlives them through the joins below.
    threads.emplace_back([&, fd] {
      while (!go.load()) std::this_thread::yield();
      char in[256];
      std::uint64_t count = 0;
      while (Clock::now() < deadline) {
        if (!writeAll(fd, message.data(), message.size())) break;
        std::size_t got = 0;
        // One message is in flight per connection, so these bytes can only belong to its echo,
        // which may arrive in pieces. If the connection ends here, the round trips finished so far
        // still count.
        while (got < echoSize) {
          ssize_t n = ::recv(fd, in + got, sizeof in - got, 0);
          if (n <= 0) return void(total += count);
          got += static_cast<std::size_t>(n);
        }
        ++count;
      }
      total += count;
    });
  }
  const auto start = Clock::now();
  deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Releases all threads together. This store also publishes deadline: a thread that sees go as
  // true sees the deadline written before it.
  go = true;
  for (auto& t : threads) t.join();
  // Taken after the last thread ends, so an echo begun before the deadline and finished after it
  // adds both its count and its time.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  std::printf("%.0f\n", static_cast<double>(total.load()) / elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // argc includes the program name and the mode, so server with its one operand makes 3. A wrong
  // count falls through to the usage text and exit status 2, while a failed run returns 1.
  if (mode == "server" && argc == 3) return runServer(std::atoi(argv[2]));
  if (mode == "throughput" && argc == 6)
    return runThroughput(argv[2], std::atoi(argv[3]), argv[4], std::atof(argv[5]));
  if (mode == "roundtrips" && argc == 7)
    return runRoundTrips(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]),
                         std::atof(argv[6]));
  std::fprintf(stderr,
               "usage: ws_load server PORT | throughput HOST PORT HOSTHEADER SECONDS |"
               " roundtrips HOST PORT HOSTHEADER CONNS SECONDS\n");
  return 2;
}
