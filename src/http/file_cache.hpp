#pragma once
// Small static files of one event loop, kept in memory. Every use checks the file's status
// first — one stat in place of open, fstat, read and close — so an answer never comes from an
// older file: a replaced, rewritten, touched or re-permissioned file shows another inode,
// size, mode, modification or change time. A file is taken in only once both its times are a
// moment old, so a rewrite within the clock's granularity cannot pass unseen. Used only on
// its loop's thread: no lock.
#include <sys/stat.h>

#include <boost/asio/execution_context.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/asio.hpp"

namespace tc::http {

class FileCache : public asio::execution_context::service {
 public:
  using key_type = FileCache;
  static asio::execution_context::id id;
  // Files up to this size are kept, up to kBudget bytes in all (the least recently used go).
  static constexpr std::size_t kMaxFile = 64 * 1024;
  static constexpr std::size_t kBudget = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxEntries = 4096;

  using Content = std::shared_ptr<const std::string>;

  explicit FileCache(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // The kept bytes of path when st, just taken, still describes the file they came from.
  Content find(const std::string& path, const struct stat& st);
  // Whether bytes of the file st describes may be kept, at time now.
  static bool worthKeeping(const struct stat& st, const timespec& now);
  // Keeps bytes read from the file st describes (worthKeeping must hold); returns them.
  Content keep(const std::string& path, const struct stat& st, std::string bytes);

  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    mode_t mode;
    std::int64_t mtimeNs;
    std::int64_t ctimeNs;
    static Identity of(const struct stat& st);
    bool operator==(const Identity&) const = default;
  };
  struct Entry {
    std::string path;
    Identity identity;
    Content content;
  };
  using Order = std::list<Entry>;  // most recently used first

  void drop(Order::iterator it);
  void shutdown() override {}

  Order order_;
  std::unordered_map<std::string_view, Order::iterator> entries_;  // keys view entry paths
  std::size_t bytes_ = 0;
};

}  // namespace tc::http
