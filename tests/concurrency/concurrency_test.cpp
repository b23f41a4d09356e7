// Shared state under parallel use: the host table swapped by reloads under request load, the
// cache, the rate limiter and the logger table. Meant to run under ThreadSanitizer as well
// (scripts/tsan.sh); the counts checked here also catch lost updates without it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "hardening/proxy_harness.hpp"
#include "hardening/upstream.hpp"
#include "proxy/access_log.hpp"
#include "proxy/cache.hpp"
#include "proxy/rate_limiter.hpp"

namespace {
using namespace tc::hardening;
using namespace std::chrono_literals;

// Runs f(0) to f(threads - 1), each on its own thread, and joins them all, so callers can read the
// results afterwards without locking. The threads share one f by reference, while t is copied
// because the loop goes on changing it.
template <class F>
void inParallel(int threads, F f) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) ts.emplace_back([&f, t] { f(t); });
  for (auto& t : ts) t.join();
}

TEST(Concurrency, ReloadsUnderLoadNeverDropARequest) {
  RecordingUpstream upstream;
  HarnessOptions o;
  // A very short interval lets reloads overlap the 100 requests sent below.
  o.reloadInterval = 1ms;
  ProxyHarness proxy(proxySite("load.test", upstream.url(), "  cache 60\n"), o);
  std::atomic<int> failures{0};
  inParallel(4, [&](int t) {
    // For odd i all four threads ask for the same path, such as /p3; for even i the path belongs
    // to one thread, so thread 2 at i = 4 asks for /p204.
    for (int i = 0; i < 25; ++i) {
      // Half the paths repeat, so cache hits and misses mix with the forwarding.
      std::string path = "/p" + std::to_string(i % 2 ? i : t * 100 + i);
      Answer a = rawExchange(proxy.port, "GET " + path + " HTTP/1.1\r\nHost: load.test\r\n"
                                         "Connection: close\r\n\r\n");
      // An empty or cut-off answer gives a shorter string here and counts as a failure too.
      if (a.data.substr(0, 12) != "HTTP/1.1 200") ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

TEST(Concurrency, RateLimiterCountsExactlyUnderContention) {
  tc::RateLimiter limiter;
  constexpr int kLimit = 500;
  std::atomic<int> allowed{0};
  inParallel(8, [&](int t) {
    for (int i = 0; i < 200; ++i) {
      if (limiter.Allow("shared", kLimit)) ++allowed;
      limiter.Allow("own-" + std::to_string(t), kLimit);
      // Sweeping while others count must not drop the shared key, since a fresh count would let
      // more than kLimit through.
      if (i % 50 == 0) limiter.sweep(tc::RateLimiter::Clock::now());
    }
  });
  EXPECT_EQ(allowed.load(), kLimit);  // 1600 tries, exactly the limit passed
  // The shared key plus one for each of the eight threads.
  EXPECT_EQ(limiter.size(), 9u);
}

TEST(Concurrency, CacheReadersSeeWholeEntriesWhileWritersReplaceThem) {
  tc::Cache cache;
  std::atomic<int> torn{0};
  inParallel(6, [&](int t) {
    for (int i = 0; i < 300; ++i) {
      std::string key = "k" + std::to_string(i % 7);
      // Even threads write and odd ones read, three of each, over the same seven keys.
      if (t % 2 == 0) {
        tc::CacheEntry e;
        // One letter fills both body and content type, so an entry mixed from two writes betrays
        // itself. At i = 0, thread 0 stores 'a' and thread 2 stores 'c' under k0.
        char fill = static_cast<char>('a' + (i + t) % 26);
        e.Body = std::string(1000, fill);
        e.ContentType = std::string(1, fill);
        // Every fifth entry expires at once, so readers and sweeps also meet stale ones.
        e.ExpiresAt = tc::Cache::Clock::now() + (i % 5 == 0 ? 0ms : 60'000ms);
        cache.Set(key, std::move(e));
      } else if (auto e = cache.Get(key)) {
        if (e->Body.size() != 1000 || e->Body.front() != e->ContentType[0] ||
            e->Body.back() != e->ContentType[0])
          ++torn;
      }
      if (i % 100 == 0) cache.sweep(tc::Cache::Clock::now());
    }
  });
  EXPECT_EQ(torn.load(), 0);
  // Expired entries may have been swept, so fewer than seven is fine.
  EXPECT_LE(cache.size(), 7u);
}

TEST(Concurrency, LoggerTableKeepsEveryLineWhole) {
  RecordingUpstream upstream;
  ProxyHarness proxy(proxySite("log.test", upstream.url()));
  constexpr int kThreads = 6, kLines = 200;
  inParallel(kThreads, [&](int t) {
    for (int i = 0; i < kLines; ++i) {
      // Each thread spreads its 200 lines evenly over four hosts, so all six write to the same
      // four files at once.
      std::string host = "h" + std::to_string(i % 4) + ".test";
      proxy.server->logReq(host, "GET", "/t" + std::to_string(t) + "/" + std::to_string(i),
                           "192.0.2.1", 200, i, 1ms);
    }
  });
  int lines = 0;
  for (int h = 0; h < 4; ++h) {
    // The server is still running, so the lines must have reached the files without a shutdown to
    // flush them.
    std::ifstream in(proxy.dir.path() / "log" / ("h" + std::to_string(h) + ".test.log"));
    for (std::string line; std::getline(in, line);) {
      ++lines;
      EXPECT_NE(line.find("[192.0.2.1] \"GET /t"), std::string::npos) << line;
      // Zero bytes would point to a gap left by a write beyond the end of the file.
      EXPECT_EQ(line.find('\0'), std::string::npos);
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
