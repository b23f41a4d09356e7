// Out of descriptors: the accept loop pauses instead of spinning on EMFILE, and accepts again
// once descriptors are free. The server runs in a child process with a low RLIMIT_NOFILE.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "hardening/proxy_harness.hpp"

namespace {
using namespace tc;
using namespace tc::hardening;
using namespace std::chrono_literals;

awaitable<void> hello(http::ResponseWriter& w, http::Request&) { co_await w.write("hello"); }

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(FdLimit, AcceptingPausesWhenDescriptorsRunOutAndRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own, so a tiny limit measures them.
  GTEST_SKIP() << "descriptor exhaustion is exercised in the plain build";
#endif
  asio::io_context setup;
  std::string err;
  auto acceptor = listen::openListener(setup.get_executor(), "127.0.0.1", 0, err);
  ASSERT_TRUE(err.empty()) << err;
  const unsigned short port = acceptor.local_endpoint().port();
  const int listenFd = acceptor.release();

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit lim{32, 32};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    asio::io_context io(1);
    tcp::acceptor a(io, tcp::v4(), listenFd);
    http::ServerOptions opts;
    opts.readTimeout = 60s;  // held connections stay until the client closes them
    asio::co_spawn(io, listen::servePlain(std::move(a), hello, opts), asio::detached);
    io.run();
    ::_exit(0);
  }
  ::close(listenFd);

  // Hold more connections than the child has descriptors; the kernel queues the rest.
  std::vector<std::unique_ptr<tcp::socket>> held;
  asio::io_context io;
  for (int i = 0; i < 60; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), port});
    held.push_back(std::move(s));
  }
  std::this_thread::sleep_for(500ms);
  long before = cpuTicks(child);
  std::this_thread::sleep_for(2s);
  long used = cpuTicks(child) - before;
  // A loop retrying accept at once would burn the whole 2 s (200 ticks at 100 Hz).
  EXPECT_LT(used, 60) << "the accept loop spins while out of descriptors";

  // Freed descriptors: the queued connections and new ones are served again.
  held.clear();
  Answer a = rawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  EXPECT_NE(a.data.find("hello"), std::string::npos) << a.data;

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
