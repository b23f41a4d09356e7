// A large file through the real server and curl: whole, resumed and ranged downloads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "config/temp_dir.hpp"
#include "listen/listener.hpp"
#include "proxy/proxy_server.hpp"

namespace {
using namespace tc;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives the same 20 MiB on each run, and the irregular bytes make a misplaced
    // block show up in the comparison.
    std::mt19937 rng(7);
    content.resize(20u << 20);
    for (char& c : content) c = static_cast<char>(rng());
    tree.write("www/big.bin", content);

    Settings s;
    s.LogDir = (tree.path() / "logs").string();
    server = std::make_shared<ProxyServer>(s, ioc.get_executor());
    auto site = std::make_shared<VHost>();
    site->ServerNames = {"127.0.0.1"};
    Location loc;
    loc.Path = "/";
    loc.StaticDir = (tree.path() / "www").string();
    site->Locations.push_back(loc);
    server->swapHostTable(std::make_shared<HostTable>(HostTable{{"127.0.0.1", site}}));

    std::string err;
    // Port 0 lets the kernel choose a free port, which is read back below.
    auto acc = listen::openListener(ioc.get_executor(), "127.0.0.1", 0, err);
    ASSERT_TRUE(err.empty()) << err;
    port = acc.local_endpoint().port();
    auto handler = [srv = server](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
      co_await srv->ServeHTTP(w, r);
    };
    asio::co_spawn(ioc, listen::servePlain(std::move(acc), handler, {}), asio::detached);
    // curl blocks the test's own thread, so the loop needs another. The server coroutine is
    // spawned first because run returns at once when it has no work.
    thread = std::thread([this] { ioc.run(); });
  }
  void TearDown() override {
    // stop makes run return although the server is still waiting for connections. When SetUp
    // failed before starting the thread, there is nothing to join.
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  // Zero means curl itself was content. Without -f an HTTP error answer can also exit with 0, so
  // the callers compare the bytes too.
  int curl(const std::string& args, const std::filesystem::path& out) {
    std::string cmd = "curl -sS --max-time 60 " + args + " -o '" + out.string() +
                      "' http://127.0.0.1:" + std::to_string(port) + "/big.bin";
    return std::system(cmd.c_str());
  }

  std::string logged() const { return readFile(tree.path() / "logs" / "127.0.0.1.log"); }

  tc::testing::TempDir tree;
  std::string content;
  asio::io_context ioc;
  std::shared_ptr<ProxyServer> server;
  unsigned short port = 0;
  std::thread thread;
};

TEST_F(DownloadTest, WholeResumedAndRangedDownloadsMatchTheFile) {
  auto whole = tree.path() / "whole";
  ASSERT_EQ(curl("", whole), 0);
  EXPECT_TRUE(readFile(whole) == content) << "whole download differs";

  // A download that broke off after 7 MiB and 3 bytes, resumed from there.
  const std::size_t cut = (7u << 20) + 3;
  auto resumed = tree.path() / "resumed";
  // The temporary stream closes at the end of this statement, so the partial file is complete
  // before curl takes its resume offset from the file's size.
  std::ofstream(resumed, std::ios::binary) << content.substr(0, cut);
  ASSERT_EQ(curl("-C -", resumed), 0);
  EXPECT_TRUE(readFile(resumed) == content) << "resumed download differs";

  auto part = tree.path() / "part";
  ASSERT_EQ(curl("-r 1000-1999", part), 0);
  EXPECT_TRUE(readFile(part) == content.substr(1000, 1000));

  std::string log = logged();
  EXPECT_NE(log.find("\"GET /big.bin\" 200 " + std::to_string(content.size()) + " "),
            std::string::npos) << log;
  // The resumed answer carries the rest: 20971520 - 7340035 = 13631485 bytes.
  EXPECT_NE(log.find("\"GET /big.bin\" 206 " + std::to_string(content.size() - cut) + " "),
            std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /big.bin\" 206 1000 "), std::string::npos) << log;
}

}  // namespace
