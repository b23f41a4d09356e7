#pragma once
// A real ACME CA (pebble) on loopback for the certificate manager tests, with a mock DNS
// server (pebble-challtestsrv) that resolves every name to 127.0.0.1. Header-only: only
// *_test.cpp files join the test binary.
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/simple_client.hpp"

namespace tc::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A child process, ended with SIGTERM when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
               const std::string& outputFile) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> env;
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);
    int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // True once the child has ended (it is reaped then).
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// A port that was free a moment ago.
template <class Protocol>
unsigned short freePort() {
  asio::io_context io;
  typename Protocol::socket s(io, typename Protocol::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// Waits for a listener on port; gives up early once giveUp() says the listener cannot come.
template <class GiveUp = bool (*)()>
bool waitForPort(unsigned short port, std::chrono::seconds limit,
                 GiveUp giveUp = [] { return false; }) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && !giveUp()) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Whether every one of ports gets a listener within limit while gone() stays false, and gone()
// is still false a moment later: a port someone else holds answers the connect too, and the
// child that could not bind it exits soon after.
template <class Gone>
bool cameUp(std::initializer_list<unsigned short> ports, std::chrono::seconds limit, Gone gone) {
  for (unsigned short port : ports)
    if (!waitForPort(port, limit, gone)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return !gone();
}

// Runs an awaitable to completion on a private loop.
template <class T>
T runSync(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// pebble with its listener certificate made by openssl, validating challenges on httpPort and
// tlsPort of 127.0.0.1.
class Pebble {
 public:
  Pebble(const fs::path& dir, unsigned short httpPort, unsigned short tlsPort) : dir_(dir) {
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string quiet = " >>" + d + "/openssl.log 2>&1";
    if (!shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
               " -subj /CN=listener-ca -keyout " + d + "/listener-ca.key -out " + d +
               "/listener-ca.pem" + quiet) ||
        !shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
               " -keyout " + d + "/listener.key -out " + d + "/listener.csr" + quiet))
      return;
    std::ofstream(dir_ / "san.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    if (!shell("openssl x509 -req -days 2 -in " + d + "/listener.csr -CA " + d +
               "/listener-ca.pem -CAkey " + d + "/listener-ca.key -CAcreateserial -extfile " + d +
               "/san.cnf -out " + d + "/listener.pem" + quiet))
      return;

    // The ports were free a moment ago; a parallel test may take one before pebble binds it,
    // and pebble then exits. Start again on fresh ports.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) start(httpPort, tlsPort);
  }

  bool ok() const { return ok_; }
  std::string directoryUrl() const {
    return "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir";
  }
  // The CA file for pebble's own HTTPS listeners (SSL_CERT_FILE points at it).
  std::string listenerCaFile() const { return (dir_ / "listener-ca.pem").string(); }
  std::string log() const { return readFile(dir_ / "pebble.log"); }

  // The root that issues the certificates, written to a file (from the management port).
  std::string issuingRootFile() {
    http::SimpleRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(mgmtPort_) + "/roots/0";
    auto res = runSync([](http::SimpleRequest r) -> asio::awaitable<http::SimpleResponse> {
      boost::system::error_code ec;
      co_return co_await http::fetch(std::move(r), ec);
    }(std::move(req)));
    if (res.status != 200) return {};
    auto path = dir_ / "issuing-root.pem";
    std::ofstream(path) << res.body;
    return path.string();
  }

 private:
  void start(unsigned short httpPort, unsigned short tlsPort) {
    acmePort_ = freePort<tcp>();
    mgmtPort_ = freePort<tcp>();
    unsigned short dnsPort = freePort<asio::ip::udp>();
    const std::string d = dir_.string();
    std::ofstream(dir_ / "pebble.json")
        << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acmePort_
        << R"(","managementListenAddress":"127.0.0.1:)" << mgmtPort_ << R"(","certificate":")"
        << d << R"(/listener.pem","privateKey":")" << d << R"(/listener.key","httpPort":)"
        << httpPort << R"(,"tlsPort":)" << tlsPort
        << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";

    const std::string dnsAddr = "127.0.0.1:" + std::to_string(dnsPort);
    pebble_.reset();
    dns_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/pebble-challtestsrv", "-dns01", dnsAddr, "-http01", "",
                                 "-https01", "", "-tlsalpn01", "", "-management",
                                 "127.0.0.1:" + std::to_string(freePort<tcp>()),
                                 "-defaultIPv6", ""},
        std::vector<std::string>{}, d + "/dns.log");
    pebble_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/pebble", "-config", d + "/pebble.json", "-dnsserver",
                                 dnsAddr},
        std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0"}, d + "/pebble.log");
    auto gone = [this] { return pebble_->exited() || dns_->exited(); };
    ok_ = cameUp({acmePort_, mgmtPort_}, std::chrono::seconds(30), gone);
  }

  fs::path dir_;
  unsigned short acmePort_ = 0, mgmtPort_ = 0;
  std::unique_ptr<ChildProcess> dns_, pebble_;
  bool ok_ = false;
};

struct HandshakeResult {
  bool ok = false;
  std::string error;
  std::string leafPem;  // the server's certificate
};

// A TLS handshake with 127.0.0.1:port for sni (none when empty), verified against caFile when
// one is given.
inline HandshakeResult tlsHandshake(unsigned short port, const std::string& sni,
                                    const std::string& caFile = {},
                                    std::chrono::seconds limit = std::chrono::seconds(90)) {
  HandshakeResult out;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (!caFile.empty()) {
    ctx.load_verify_file(caFile, ec);
    ctx.set_verify_mode(asio::ssl::verify_peer);
  }
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(stream.native_handle(), kAlpn, sizeof kAlpn);
  if (!sni.empty()) {
    SSL_set_tlsext_host_name(stream.native_handle(), sni.c_str());
    if (!caFile.empty()) SSL_set1_host(stream.native_handle(), sni.c_str());
  }
  stream.lowest_layer().async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](boost::system::error_code e) {
        if (e) {
          out.error = e.message();
          return;
        }
        stream.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code h) {
          if (h) {
            out.error = h.message();
            return;
          }
          out.ok = true;
          if (X509* leaf = SSL_get1_peer_certificate(stream.native_handle())) {
            BIO* bio = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(bio, leaf);
            char* data = nullptr;
            long n = BIO_get_mem_data(bio, &data);
            out.leafPem.assign(data, static_cast<std::size_t>(n));
            BIO_free(bio);
            X509_free(leaf);
          }
        });
      });
  io.run_for(limit);
  if (!out.ok && out.error.empty()) out.error = "timed out";
  return out;
}

// An event loop on a thread of its own, stopped and joined on destruction.
class LoopThread {
 public:
  LoopThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~LoopThread() { stop(); }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace tc::testing
