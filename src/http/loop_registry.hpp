#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <unordered_set>
#include <utility>

#include "http/async.hpp"

namespace tc::http {

// What a served connection offers for a graceful stop.
class Drainable {
 public:
  virtual ~Drainable() = default;
  // Finish what is in flight, take nothing new, then close.
  virtual void drain() = 0;
  // Close now.
  virtual void cut() = 0;
};

// The listeners and connections of one event loop, so the server can stop accepting and
// drain them. Used only on that loop's thread.
class LoopRegistry {
 public:
  // Keeps a connection (or an acceptor) registered while it lives.
  template <class T>
  class Entry {
   public:
    Entry(std::unordered_set<T*>& set, T* item) : set_(&set), item_(item) { set_->insert(item_); }
    ~Entry() {
      if (set_) set_->erase(item_);
    }
    Entry(Entry&& other) noexcept : set_(std::exchange(other.set_, nullptr)), item_(other.item_) {}
    Entry& operator=(Entry&&) = delete;

   private:
    std::unordered_set<T*>* set_;
    T* item_;
  };

  // A connection that registers while the loop drains is told to drain at once.
  [[nodiscard]] Entry<Drainable> add(Drainable& c);
  [[nodiscard]] Entry<asio::ip::tcp::acceptor> add(asio::ip::tcp::acceptor& a) {
    return {acceptors_, &a};
  }

  // Closes every acceptor: the accept loops end, queued connections stay with whoever else
  // holds the same listening sockets (a process taking over after an upgrade).
  void stopAccepting();
  void drain();
  void cut();

  std::size_t connections() const { return connections_.size(); }
  bool draining() const { return draining_; }

 private:
  std::unordered_set<Drainable*> connections_;
  std::unordered_set<asio::ip::tcp::acceptor*> acceptors_;
  bool draining_ = false;
};

}  // namespace tc::http
