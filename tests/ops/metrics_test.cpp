/*
 * Tests the Prometheus metrics page from three sides: rendering hand-built Snapshots, adding up
 * what several threads counted, and fetching /metrics through the operations router, where a real
 * client parser reads the result. The registry is one object for the whole process, so counts from
 * other tests may already be in it. For that reason the tests compare with an earlier reading or
 * ask for a minimum, and a test that switches the registry off has to switch it on again.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "config/temp_dir.hpp"
#include "util/metrics.hpp"
#include "ops/metrics_text.hpp"
#include "ops/ops_api.hpp"
#include "ops_test_util.hpp"

namespace tc::test {
namespace {

using metrics::Snapshot;

// The sample lines of a page, without HELP and TYPE lines.
std::vector<std::string> samples(const std::string& page) {
  std::vector<std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with('#')) out.push_back(line);
  return out;
}

// Compares whole lines, so an expected value of 1 is not satisfied by a line that ends in 10, as a
// substring search would be.
bool hasLine(const std::string& page, const std::string& line) {
  for (const auto& s : samples(page))
    if (s == line) return true;
  return false;
}

// Quote, backslash and line feed get a backslash escape. A byte that is not valid UTF-8 becomes
// U+FFFD, the three bytes EF BF BD, so the page as a whole stays valid UTF-8.
TEST(MetricsText, LabelValuesAreEscaped) {
  struct Case {
    std::string name, quoted;
  };
  const Case cases[] = {
      {"shop.test", "shop.test"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
  };
  for (const auto& c : cases) {
    std::string out;
    metrics::appendLabelValue(out, c.name);
    EXPECT_EQ(out, c.quoted);
    Snapshot s;
    // The five request counts stand for the status classes 1xx to 5xx, so the 3 at index 1 has to
    // appear as code "2xx".
    s.sites.push_back({c.name, {0, 3, 0, 0, 0}, 0, 0});
    EXPECT_TRUE(hasLine(metrics::render(s),
                        "tc_http_requests_total{site=\"" + c.quoted + "\",code=\"2xx\"} 3"))
        << c.quoted;
  }
}

TEST(MetricsText, HistogramIsCumulativeWithInfSumAndCount) {
  Snapshot s;
  Snapshot::Upstream u;
  u.name = "http://127.0.0.1:8080";
  // The snapshot holds separate counts per bucket, and render adds them up. Up to 0.1 s the sum is
  // 1, from 0.25 s on it is 1 + 2 = 3, and +Inf adds the answer beyond the last bound to make 4,
  // the same as _count.
  u.answerBuckets[0] = 1;                                // <= 5 ms
  u.answerBuckets[5] = 2;                                // <= 250 ms
  // The array has one slot more than there are bounds; that last slot shows up only in +Inf and
  // _count.
  u.answerBuckets[metrics::kAnswerBuckets.size()] = 1;  // beyond the last bound
  // Microseconds here, seconds on the page: 3,500,000 becomes 3.5.
  u.answerMicros = 3'500'000;
  s.upstreams.push_back(u);
  const std::string page = metrics::render(s);
  const std::string h = "tc_upstream_response_seconds";
  const std::string up = "upstream=\"http://127.0.0.1:8080\"";
  EXPECT_TRUE(hasLine(page, h + "_bucket{" + up + ",le=\"0.005\"} 1")) << page;
  EXPECT_TRUE(hasLine(page, h + "_bucket{" + up + ",le=\"0.1\"} 1"));
  EXPECT_TRUE(hasLine(page, h + "_bucket{" + up + ",le=\"0.25\"} 3"));
  EXPECT_TRUE(hasLine(page, h + "_bucket{" + up + ",le=\"60\"} 3"));
  EXPECT_TRUE(hasLine(page, h + "_bucket{" + up + ",le=\"+Inf\"} 4"));
  EXPECT_TRUE(hasLine(page, h + "_sum{" + up + "} 3.5"));
  EXPECT_TRUE(hasLine(page, h + "_count{" + up + "} 4"));
  EXPECT_NE(page.find("# TYPE " + h + " histogram\n"), std::string::npos);
}

// Each thread counts in its own record; a scrape adds them up, also the records of threads
// that have ended.
TEST(MetricsRegistry, ThreadsAddUpAndOpenConnectionsBalance) {
  auto& r = metrics::registry();
  const std::uint32_t site = r.sites.slotOf("threads.test");
  // Taken before the threads start, since the checks below look only at the differences from this
  // reading.
  const auto before = metrics::collect(r);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([site] {
      // i % 2 * 300 is 0 or 300, so the status alternates between 200 and 500. Four threads with
      // 500 answers of each kind give 2000 per class, and 4 * 1000 * 10 bytes give 40000.
      for (int i = 0; i < 1000; ++i) metrics::countAnswer(site, 200 + i % 2 * 300, 10);
      metrics::OpenConnection open(metrics::Protocol::http2);
    });
  }
  // The threads have to be joined before the second collect, or some of their counts could still
  // be missing from it.
  for (auto& t : threads) t.join();
  metrics::OpenConnection held(metrics::Protocol::http1);
  // Optional so that reset() can end the switch while the connection itself stays open. Declared
  // after held, it is also destroyed first.
  std::optional<metrics::ProtocolSwitch> tunnel;
  tunnel.emplace(metrics::Protocol::http1, metrics::Protocol::websocket);
  auto after = metrics::collect(r);
  EXPECT_EQ(after.sites[site].requests[1] - before.sites[site].requests[1], 2000u);
  EXPECT_EQ(after.sites[site].requests[4] - before.sites[site].requests[4], 2000u);
  EXPECT_EQ(after.sites[site].bytesOut - before.sites[site].bytesOut, 40000u);
  EXPECT_EQ(after.open[0], before.open[0]);      // the one open is a tunnel now
  EXPECT_EQ(after.open[1], before.open[1]);      // every HTTP/2 connection closed
  EXPECT_EQ(after.open[2], before.open[2] + 1);  // one tunnel
  tunnel.reset();
  after = metrics::collect(r);
  // With the switch gone, the connection that is still held counts as HTTP/1 again.
  EXPECT_EQ(after.open[0], before.open[0] + 1);
  EXPECT_EQ(after.open[2], before.open[2]);
}

// Runs the page through Debian's Prometheus client parser; each sample as
// "name{label=value,...}" (labels sorted) mapped to its value.
std::optional<std::map<std::string, double>> parseWithPrometheusClient(const std::string& page) {
  // Debian's interpreter, where python3-prometheus-client installs; not whatever is on PATH.
  const char* python = "/usr/bin/python3";
  // A missing interpreter is a failure and not a skip, so the parser check cannot drop out
  // unnoticed.
  if (::access(python, X_OK) != 0) {
    ADD_FAILURE() << python << " is missing: run scripts/install-deps.sh --tests";
    return std::nullopt;
  }
  // Inside tc::test the plain name testing finds tc::testing, which is why the GoogleTest names in
  // these tests are written with a leading ::.
  testing::TempDir dir;
  const auto pageFile = dir.path() / "page.txt";
  // The temporary stream closes at the end of the statement, so the whole page is in the file
  // before the parser opens it.
  std::ofstream(pageFile) << page;
  // Prints one sample per line, such as "tc_build_info{version=4.0.0} 1.0". A missing module is
  // reported by a word and exit status 0, which keeps it apart from a page that the parser
  // rejects.
  const std::string script =
      "import sys\n"
      "try:\n"
      "    from prometheus_client.parser import text_string_to_metric_families\n"
      "except ImportError:\n"
      "    print('NO-MODULE'); sys.exit(0)\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in f.samples:\n"
      "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
      "        print(s.name + '{' + labels + '}', repr(float(s.value)))\n";
  const auto scriptFile = dir.path() / "parse.py";
  std::ofstream(scriptFile) << script;
  const std::string command =
      std::string(python) + " " + scriptFile.string() + " " + pageFile.string() + " 2>&1";
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return std::nullopt;
  }
  std::string output;
  char buf[4096];
  // Reads to the end of the output before pclose; otherwise the child could block on a full pipe,
  // or lose its output when the pipe closes. The command sends stderr here too, so a Python
  // traceback ends up in the failure message.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int status = ::pclose(p);
  if (output.starts_with("NO-MODULE")) {
    ADD_FAILURE() << "python3-prometheus-client is missing: run scripts/install-deps.sh --tests";
    return std::nullopt;
  }
  if (status != 0) {
    ADD_FAILURE() << "the parser refused the page:\n" << output << "\n--- page ---\n" << page;
    return std::nullopt;
  }
  std::map<std::string, double> out;
  std::istringstream in(output);
  // Extraction stops at white space, so this works as long as no label value contains a space.
  for (std::string key; in >> key;) {
    double v = 0;
    in >> v;
    out[key] = v;
  }
  return out;
}

class MetricsPage : public ::testing::Test {
 protected:
  std::unique_ptr<RecordingWriter> call(std::string path,
                                        std::vector<std::pair<std::string, std::string>> headers) {
    return callOps(ioc, server, "GET", std::move(path), std::move(headers));
  }
  std::string scrape() {
    // The fallback token is valid because noToken keeps TC_PROXY_TOKEN unset for the life of the
    // fixture.
    auto w = call("/metrics", {{"Authorization", "Bearer " + server->settings.statsFallbackToken}});
    EXPECT_EQ(w->status, 200);
    EXPECT_EQ(w->headers.get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return w->body;
  }
  // One request through the dispatcher; the site has no location, so it gets the 404 page.
  void request(const std::string& host) {
    RecordingWriter w;
    http::Request req;
    req.method = "GET";
    req.target = req.path = req.rawPath = "/";
    req.host = host;
    req.remoteAddr = "192.0.2.1:5000";
    runToEnd(ioc, server->ServeHTTP(w, req));
    EXPECT_EQ(w.status, 404);
  }

  ScopedEnv noToken{"TC_PROXY_TOKEN", std::nullopt};
  // Declared before server, whose initializer uses it; members are destroyed in reverse, so the
  // loop also outlives the fixture's hold on the server.
  asio::io_context ioc;
  std::shared_ptr<ProxyServer> server = makeServer(ioc);
};

TEST_F(MetricsPage, TokenAsHeaderOrBearer) {
  const std::string token = server->settings.statsFallbackToken;
  EXPECT_EQ(call("/metrics", {})->status, 401);
  EXPECT_EQ(call("/metrics", {{"Authorization", "Bearer wrong"}})->status, 401);
  // The right token under another scheme is refused, while the scheme name itself is matched
  // without regard to case, as the "bearer" line below shows.
  EXPECT_EQ(call("/metrics", {{"Authorization", "Basic " + token}})->status, 401);
  EXPECT_EQ(call("/metrics", {{"X-Proxy-Token", token}})->status, 200);
  EXPECT_EQ(call("/metrics", {{"Authorization", "bearer " + token}})->status, 200);
  // Affects the whole process, so it is undone at the end. The check in between is an EXPECT,
  // which goes on after a failure; an ASSERT would leave the registry off for later tests.
  metrics::registry().setEnabled(false);
  EXPECT_EQ(call("/metrics", {{"X-Proxy-Token", token}})->status, 404);
  metrics::registry().setEnabled(true);
}

// The page passes a real parser, and a reload (which brings fresh site records) sets no
// counter back.
TEST_F(MetricsPage, ParsedByPrometheusClientAndKeptAcrossReloads) {
  // The site is labelled with its first name, folded.
  server->swapHostTable(tableOf({makeSite({"Shop.Test", "www.shop.test"})}));
  request("www.shop.test");
  request("www.shop.test");
  // No site has this name, so the request is counted under the label _unknown.
  request("nowhere.test");
  const auto first = parseWithPrometheusClient(scrape());
  ASSERT_TRUE(first);
  const std::string shop404 = "tc_http_requests_total{code=4xx,site=shop.test}";
  const std::string unknown404 = "tc_http_requests_total{code=4xx,site=_unknown}";
  ASSERT_TRUE(first->contains(shop404));
  ASSERT_TRUE(first->contains(unknown404));
  // Only a lower bound, because the registry may hold counts from earlier tests in the same
  // process.
  EXPECT_GE(first->at(shop404), 2.0);
  EXPECT_TRUE(first->contains("tc_open_connections{protocol=websocket}"));
  EXPECT_TRUE(first->contains("tc_upstream_response_seconds_bucket{le=+Inf,upstream=_other}"));
  EXPECT_TRUE(first->contains("tc_build_info{version=4.0.0}"));

  // A new site object whose first name is already in lower case. It gets the same label shop.test,
  // so its one request has to raise the old count by exactly 1.
  server->swapHostTable(tableOf({makeSite({"shop.test", "www.shop.test"})}));
  request("shop.test");
  const auto second = parseWithPrometheusClient(scrape());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at(shop404), first->at(shop404) + 1);
  EXPECT_EQ(second->at(unknown404), first->at(unknown404));
}

}  // namespace
}  // namespace tc::test
