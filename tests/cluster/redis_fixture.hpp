#pragma once
// A real redis-server on a loopback port in a temporary directory, started and stopped by the
// test itself. Header-only: only *_test.cpp files join the test binary.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tls/pebble_fixture.hpp"

namespace tc::testing {

// TLS only (with a certificate for 127.0.0.1 made by the server's fixture) and a password.
struct RedisOptions {
  bool tls = false;
  std::string password;
};

class RedisServer {
 public:
  explicit RedisServer(std::filesystem::path dir, RedisOptions o = {})
      : dir_(std::move(dir)), port_(freePort<tcp>()), opts_(std::move(o)) {
    std::filesystem::create_directories(dir_);
    if (opts_.tls &&
        !shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
               " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
               (dir_ / "key.pem").string() + " -out " + certFile() + " 2>/dev/null"))
      return;
    // The port was free a moment ago; should a parallel test take it first, redis exits and
    // another port is tried.
    for (int attempt = 0; attempt < 5 && !start(); ++attempt) port_ = freePort<tcp>();
  }

  // Starts it again on the same port (after stop()); false when it does not come up.
  bool start() {
    std::vector<std::string> argv{"/usr/bin/redis-server", "--bind", "127.0.0.1", "--save",     "",
                                  "--appendonly",          "no",     "--dir",     dir_.string()};
    if (opts_.tls) {
      argv.insert(argv.end(), {"--port", "0", "--tls-port", std::to_string(port_),
                               "--tls-cert-file", certFile(), "--tls-key-file",
                               (dir_ / "key.pem").string(), "--tls-auth-clients", "no"});
    } else {
      argv.insert(argv.end(), {"--port", std::to_string(port_)});
    }
    if (!opts_.password.empty()) argv.insert(argv.end(), {"--requirepass", opts_.password});
    process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{},
                                              (dir_ / "redis.log").string());
    return ok_ = cameUp({port_}, std::chrono::seconds(20), [this] { return process_->exited(); });
  }
  void stop() { process_.reset(); }

  bool ok() const { return ok_; }
  // The server's own certificate, which clients trust (TLS only).
  std::string certFile() const { return (dir_ / "cert.pem").string(); }
  std::string url(const std::string& password = {}, unsigned db = 0) const {
    return std::string(opts_.tls ? "rediss://" : "redis://") +
           (password.empty() ? "" : ":" + password + "@") + "127.0.0.1:" + std::to_string(port_) +
           "/" + std::to_string(db);
  }

 private:
  std::filesystem::path dir_;
  unsigned short port_;
  RedisOptions opts_;
  std::unique_ptr<ChildProcess> process_;
  bool ok_ = false;
};

}  // namespace tc::testing
