#include "util/metrics.hpp"

namespace tc::metrics {

LabelSlots::LabelSlots(std::vector<std::string> fixed)
    : names_(std::move(fixed)), overflow_(static_cast<std::uint32_t>(names_.size() - 1)) {
  for (std::uint32_t i = 0; i < names_.size(); ++i) slots_.emplace(names_[i], i);
}

std::uint32_t LabelSlots::slotOf(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(std::string(name)); it != slots_.end()) return it->second;
  // Site and upstream records hold the same number of slots.
  if (names_.size() >= Slots<SiteCounters>::kCapacity) return overflow_;
  const auto slot = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(name);
  slots_.emplace(names_.back(), slot);
  return slot;
}

std::vector<std::string> LabelSlots::names() const {
  std::lock_guard lock(mu_);
  return names_;
}

Registry::Registry() : sites({"_unknown", "_other"}), upstreams({"_other"}) {}

// Hands the thread's record back when the thread ends, for the next thread to go on with.
struct RecordLease {
  LoopMetrics* record = nullptr;
  ~RecordLease() {
    if (record) registry().release(record);
  }
};

LoopMetrics& Registry::record() {
  thread_local RecordLease lease;
  if (!lease.record) lease.record = acquire();
  return *lease.record;
}

LoopMetrics* Registry::acquire() {
  std::lock_guard lock(mu_);
  if (!free_.empty()) {
    LoopMetrics* r = free_.back();
    free_.pop_back();
    return r;
  }
  records_.push_back(std::make_unique<LoopMetrics>());
  return records_.back().get();
}

void Registry::release(LoopMetrics* r) {
  std::lock_guard lock(mu_);
  free_.push_back(r);
}

Registry& registry() {
  static Registry instance;
  return instance;
}

namespace {
std::size_t index(Protocol p) { return static_cast<std::size_t>(p); }
}  // namespace

void countRefusal(Refusal reason) {
  if (auto* m = registry().local()) m->refused[static_cast<std::size_t>(reason)].add();
}

void countCache(bool hit) {
  if (auto* m = registry().local()) (hit ? m->cacheHits : m->cacheMisses).add();
}

void tlsHandshakeDone(bool ok) {
  if (auto* m = registry().local()) (ok ? m->tlsHandshakes : m->tlsHandshakeFailures).add();
}

void acmeOrderFailed() {
  if (auto* m = registry().local()) m->acmeOrderFailures.add();
}

OpenConnection::OpenConnection(Protocol p) : p_(p), counted_(false) {
  if (auto* m = registry().local()) {
    m->opened[index(p_)].add();
    counted_ = true;
  }
}

// The close goes to the record of the thread it happens on; only the sum matters. It is
// counted whenever the opening was, so turning counting off leaves no connection open.
OpenConnection::~OpenConnection() {
  if (counted_) registry().record().closed[index(p_)].add();
}

ProtocolSwitch::ProtocolSwitch(Protocol from, Protocol to) : from_(from), to_(to), counted_(false) {
  if (auto* m = registry().local()) {
    m->closed[index(from_)].add();
    m->opened[index(to_)].add();
    counted_ = true;
  }
}

ProtocolSwitch::~ProtocolSwitch() {
  if (!counted_) return;
  LoopMetrics& m = registry().record();
  m.closed[index(to_)].add();
  m.opened[index(from_)].add();
}

void countAnswer(std::uint32_t site, int status, std::uint64_t bytes) {
  auto* m = registry().local();
  if (!m) return;
  SiteCounters& c = m->sites.at(site);
  const int cls = status / 100 - 1;
  c.requests[static_cast<std::size_t>(cls < 0 ? 0 : cls >= 5 ? 4 : cls)].add();
  c.bytesOut.add(bytes);
}

void countRequestBytes(std::uint32_t site, std::uint64_t bytes) {
  if (auto* m = registry().local()) m->sites.at(site).bytesIn.add(bytes);
}

void upstreamConnectFailed(std::uint32_t upstream, bool timedOut) {
  if (auto* m = registry().local()) {
    UpstreamCounters& c = m->upstreams.at(upstream);
    (timedOut ? c.timeouts : c.connectFailures).add();
  }
}

void upstreamTimedOut(std::uint32_t upstream) { upstreamConnectFailed(upstream, true); }

void upstreamAnswered(std::uint32_t upstream, std::chrono::steady_clock::duration took) {
  auto* m = registry().local();
  if (!m) return;
  UpstreamCounters& c = m->upstreams.at(upstream);
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t b = 0;
  while (b < kAnswerBuckets.size() && seconds > kAnswerBuckets[b]) ++b;
  c.answerBuckets[b].add();
  c.answerMicros.add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
}

}  // namespace tc::metrics
