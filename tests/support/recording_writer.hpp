#pragma once
// Test doubles for code that answers requests: a response writer that records what a client
// would receive, and a runner for coroutines.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response_writer.hpp"

namespace tc::test {

// Records one answer. Like a real server, the first final status (or the first body write,
// which implies 200) commits the header; later writeHeader calls are counted but change nothing.
class RecordingWriter : public http::ResponseWriter {
 public:
  RecordingWriter() = default;
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  http::Headers& header() override { return headers; }

  void writeHeader(int code) override {
    ++writeHeaderCalls;
    if (committed()) return;
    if (code >= 100 && code < 200) {
      informational.push_back(code);
      return;
    }
    wroteHeader = true;
    commit(code);
  }

  awaitable<http::IoResult> write(std::string_view data) override {
    if (!committed()) commit(200);
    const std::size_t room = failAfter > body.size() ? failAfter - body.size() : 0;
    const std::size_t take = std::min(room, data.size());
    body.append(data.substr(0, take));
    co_return http::IoResult{take, take < data.size() ? failWith : error_code()};
  }

  void abort() override { aborted = true; }
  http::Headers& trailers() override { return trailerFields; }
  http::Flusher* flusher() override { return offerFlusher ? &flush_ : nullptr; }

  bool committed() const { return status != 0; }

  // The live header map, and the copy taken when the status was committed (what was sent).
  http::Headers headers;
  http::Headers sentHeader;
  int status = 0;            // final status; 0 until committed
  bool wroteHeader = false;  // committed by an explicit writeHeader, not by a write
  int writeHeaderCalls = 0;
  std::vector<int> informational;
  std::string body;
  http::Headers trailerFields;
  bool aborted = false;

  // Simulated client failure: once failAfter body bytes were taken, writes take no more and
  // report failWith.
  std::size_t failAfter = std::numeric_limits<std::size_t>::max();
  error_code failWith = asio::error::broken_pipe;

  // Offer the flush capability and count its use.
  bool offerFlusher = false;
  int flushes = 0;

 private:
  void commit(int code) {
    status = code;
    sentHeader = headers;
  }

  struct CountingFlusher : http::Flusher {
    explicit CountingFlusher(RecordingWriter& w) : owner(w) {}
    awaitable<error_code> flush() override {
      ++owner.flushes;
      co_return error_code();
    }
    RecordingWriter& owner;
  };
  CountingFlusher flush_{*this};
};

// Runs ctx until the coroutine has finished (other work on ctx, such as a sweeper, may stay
// pending) and returns its result; exceptions propagate.
template <class T>
T runAwaitable(asio::io_context& ctx, awaitable<T> a) {
  auto done = asio::co_spawn(ctx, std::move(a), asio::use_future);
  ctx.restart();
  auto ready = [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  while (!ready() && ctx.run_one() > 0) {
  }
  // Out of work with the coroutine still suspended: it waits for something that never comes.
  if (!ready()) throw std::logic_error("runAwaitable: coroutine suspended with no work left");
  return done.get();
}

// The same on a fresh io_context of its own.
template <class T>
T runAwaitable(awaitable<T> a) {
  asio::io_context ctx;
  return runAwaitable(ctx, std::move(a));
}

}  // namespace tc::test
