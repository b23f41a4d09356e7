#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <utility>

#include "util/loop_service.hpp"

namespace tc {
namespace {

template <int N>
struct Kind : asio::execution_context::service {
  using key_type = Kind;
  static inline asio::execution_context::id id;
  explicit Kind(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
};

template <int N>
void expectOwn(LoopServices& cache, asio::io_context& loop) {
  EXPECT_EQ(&cache.get<Kind<N>>(loop.get_executor()), &asio::use_service<Kind<N>>(loop)) << "kind " << N;
}

// Each kind resolves to the loop's own service, found once or through the registry each time
// (more kinds than the cache holds), and a cache never hands out another loop's service.
TEST(LoopServices, EachKindIsTheLoopsOwnWithMoreKindsThanSlots) {
  asio::io_context loop;
  LoopServices cache;
  [&]<int... N>(std::integer_sequence<int, N...>) {
    for (int round = 0; round < 2; ++round) (expectOwn<N>(cache, loop), ...);
  }(std::make_integer_sequence<int, 9>{});

  asio::io_context other;
  LoopServices otherCache;
  EXPECT_EQ(&otherCache.get<Kind<0>>(other.get_executor()), &asio::use_service<Kind<0>>(other));
  EXPECT_NE(&otherCache.get<Kind<0>>(other.get_executor()), &cache.get<Kind<0>>(loop.get_executor()));
}

}  // namespace
}  // namespace tc
