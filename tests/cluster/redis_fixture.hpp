#pragma once
// A real redis-server on a loopback port in a temporary directory, started and stopped by the
// test itself. Header-only: only *_test.cpp files join the test binary.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tls/pebble_fixture.hpp"

namespace tc::testing {

class RedisServer {
 public:
  explicit RedisServer(std::filesystem::path dir) : dir_(std::move(dir)), port_(freePort<tcp>()) {
    std::filesystem::create_directories(dir_);
    start();
  }

  // Starts it again on the same port (after stop()); false when it does not come up.
  bool start() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(port_),
                                 "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                 "--dir", dir_.string()},
        std::vector<std::string>{}, (dir_ / "redis.log").string());
    return ok_ = waitForPort(port_, std::chrono::seconds(20));
  }
  void stop() { process_.reset(); }

  bool ok() const { return ok_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

 private:
  std::filesystem::path dir_;
  unsigned short port_;
  std::unique_ptr<ChildProcess> process_;
  bool ok_ = false;
};

}  // namespace tc::testing
