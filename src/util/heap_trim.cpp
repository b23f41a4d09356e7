#include "util/heap_trim.hpp"

#include <boost/asio/io_context.hpp>

#include "util/block_cache.hpp"
#include "util/page_blocks.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tc {

asio::execution_context::id HeapTrim::id;

HeapTrim::HeapTrim(asio::execution_context& ctx)
    : asio::execution_context::service(ctx),
      due_(static_cast<asio::io_context&>(ctx).get_executor(), [this] { trim(); }) {}

void HeapTrim::released(std::size_t bytes) {
  pending_ += bytes;
  if (pending_ < kAfter || due_.armed()) return;
  // A moment later: what goes idle together is trimmed together.
  due_.arm(kEvery);
}

void HeapTrim::trim() {
  pending_ = 0;
  blocks::release();  // first, so that the trim finds their room free too
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  if (asio::has_service<PageBlocks>(context())) asio::use_service<PageBlocks>(context()).release();
}

}  // namespace tc
