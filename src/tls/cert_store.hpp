#pragma once
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "http/async.hpp"

namespace tc {

// Certificates and keys in CertDir: "<name>.crt" (PEM chain, leaf first) and "<name>.key"
// (PEM private key, mode 0600). Contexts are built once per name and shared by handshakes.
class CertStore {
 public:
  struct Stored {
    std::string chainPem;
    std::string keyPem;
    std::chrono::system_clock::time_point notBefore;
    std::chrono::system_clock::time_point notAfter;
  };

  explicit CertStore(std::string dir) : dir_(std::move(dir)) {}

  // The context for a name, read from disk the first time. Null when none is stored or the
  // stored pair does not load.
  std::shared_ptr<asio::ssl::context> find(const std::string& name);

  // The stored files of a name with their validity.
  std::optional<Stored> load(const std::string& name) const;

  // Writes chain and key atomically (temporary file + rename) and swaps the cached context.
  bool save(const std::string& name, const std::string& chainPem, const std::string& keyPem,
            std::string& error);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<asio::ssl::context>> contexts_;
};

// Writes a file atomically with the given mode (temporary file in the same directory,
// fsync, rename). False and the error text on failure.
bool writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                     std::string& error);

}  // namespace tc
