#pragma once
// Traffic counters behind /metrics. Every thread that counts (one per event loop, plus the
// control loop) owns one LoopMetrics record and is its only writer, so counting is a plain
// load and store with no locked instruction and no shared cache line; a scrape adds the
// records up. Records outlive reloads of the host table and are handed from a thread that
// ends to the next one that starts, so no count ever goes back.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tc::metrics {

// A count written by one thread and read by any.
class Counter {
 public:
  void add(std::uint64_t n = 1) {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

enum class Protocol : std::uint8_t { http1, http2, websocket };
inline constexpr std::size_t kProtocols = 3;
enum class Refusal : std::uint8_t { rateLimit, accessRule, bodyLimit };
inline constexpr std::size_t kRefusals = 3;
// Status classes 1xx to 5xx.
inline constexpr std::size_t kStatusClasses = 5;

// Upper bounds (seconds) of the upstream answer-time buckets; +Inf is implied.
inline constexpr std::array<double, 13> kAnswerBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                          1,     2.5,  5,     10,   30,  60};

struct SiteCounters {
  std::array<Counter, kStatusClasses> requests;
  Counter bytesIn;
  Counter bytesOut;
};

struct UpstreamCounters {
  Counter connectFailures;
  Counter timeouts;
  std::array<Counter, kAnswerBuckets.size() + 1> answerBuckets;  // not cumulative; last: +Inf
  Counter answerMicros;
};

// Records indexed by label slot, in blocks the owner adds as it first touches them; readers on
// other threads see a block once it is published.
template <class T>
class Slots {
 public:
  static constexpr std::size_t kBlock = 64;
  static constexpr std::size_t kBlocks = 64;
  static constexpr std::size_t kCapacity = kBlock * kBlocks;

  // Owner thread only; slot < kCapacity.
  T& at(std::uint32_t slot) {
    const std::size_t b = slot / kBlock;
    T* block = blocks_[b].load(std::memory_order_relaxed);
    if (!block) {
      owned_[b] = std::make_unique<T[]>(kBlock);
      block = owned_[b].get();
      blocks_[b].store(block, std::memory_order_release);
    }
    return block[slot % kBlock];
  }
  // Any thread: null when the owner never counted in that slot's block.
  const T* find(std::uint32_t slot) const {
    const T* block = blocks_[slot / kBlock].load(std::memory_order_acquire);
    return block ? &block[slot % kBlock] : nullptr;
  }

 private:
  std::array<std::atomic<T*>, kBlocks> blocks_{};
  std::array<std::unique_ptr<T[]>, kBlocks> owned_;
};

// What one thread has counted.
struct LoopMetrics {
  Slots<SiteCounters> sites;
  Slots<UpstreamCounters> upstreams;
  Counter cacheHits;
  Counter cacheMisses;
  std::array<Counter, kRefusals> refused;
  // Open connections are opened minus closed: each side is counted where it happens.
  std::array<Counter, kProtocols> opened;
  std::array<Counter, kProtocols> closed;
  Counter tlsHandshakes;
  Counter tlsHandshakeFailures;
  Counter acmeOrderFailures;
};

// Label values and their slots: each name gets one for the life of the process, so a counter
// keeps its series across reloads. Past the capacity every new name shares the overflow slot.
class LabelSlots {
 public:
  // The first names are fixed (slot 0, 1, ...); the last of them is the overflow slot.
  explicit LabelSlots(std::vector<std::string> fixed);
  std::uint32_t slotOf(std::string_view name);
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t> slots_;
  std::uint32_t overflow_;
};

inline constexpr std::uint32_t kUnknownSite = 0;   // a host name no site declares
inline constexpr std::uint32_t kOtherUpstream = 0;  // an upstream without a slot of its own

class Registry {
 public:
  Registry();
  // This thread's record, or null while counting is off.
  LoopMetrics* local() { return enabled_.load(std::memory_order_relaxed) ? &record() : nullptr; }
  // This thread's record whether counting is on or not.
  LoopMetrics& record();
  void setEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  // Calls f(const LoopMetrics&) for every record there is.
  template <class F>
  void forEachLoop(F&& f) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) f(*r);
  }

  LabelSlots sites;      // "_unknown", "_other", then the configured sites
  LabelSlots upstreams;  // "_other", then the configured upstream addresses

 private:
  friend struct RecordLease;
  LoopMetrics* acquire();
  void release(LoopMetrics* r);

  std::atomic<bool> enabled_{true};
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<LoopMetrics>> records_;
  std::vector<LoopMetrics*> free_;
};

// The process's counters.
Registry& registry();

// The hooks, each a no-op while counting is off.
void countRefusal(Refusal reason);
void countCache(bool hit);
void tlsHandshakeDone(bool ok);
void acmeOrderFailed();

// One connection speaking `p` while the guard lives.
class OpenConnection {
 public:
  explicit OpenConnection(Protocol p);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  Protocol p_;
  bool counted_;
};

// A connection that speaks `to` instead of `from` while the guard lives (a WebSocket tunnel
// on what was an HTTP/1.1 connection).
class ProtocolSwitch {
 public:
  ProtocolSwitch(Protocol from, Protocol to);
  ~ProtocolSwitch();
  ProtocolSwitch(const ProtocolSwitch&) = delete;
  ProtocolSwitch& operator=(const ProtocolSwitch&) = delete;

 private:
  Protocol from_;
  Protocol to_;
  bool counted_;
};

// One answered request of a site: its status class and the body bytes sent.
void countAnswer(std::uint32_t site, int status, std::uint64_t bytes);
void countRequestBytes(std::uint32_t site, std::uint64_t bytes);

// Upstream events, by the upstream's slot.
void upstreamConnectFailed(std::uint32_t upstream, bool timedOut);
void upstreamTimedOut(std::uint32_t upstream);
void upstreamAnswered(std::uint32_t upstream, std::chrono::steady_clock::duration took);

}  // namespace tc::metrics
