#include "http/loop_registry.hpp"

#include <vector>

namespace tc::http {

LoopRegistry::Entry<Drainable> LoopRegistry::add(Drainable& c) {
  if (draining_) c.drain();
  return {connections_, &c};
}

void LoopRegistry::stopAccepting() {
  for (auto* a : acceptors_) {
    boost::system::error_code ignored;
    a->close(ignored);
  }
}

// Over a copy: a connection may go away while it is told.
void LoopRegistry::drain() {
  draining_ = true;
  for (auto* c : std::vector(connections_.begin(), connections_.end())) c->drain();
}

void LoopRegistry::cut() {
  for (auto* c : std::vector(connections_.begin(), connections_.end())) c->cut();
}

}  // namespace tc::http
