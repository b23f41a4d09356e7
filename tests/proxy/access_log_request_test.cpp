// Access-log lines written for real requests: the path is percent-decoded before it is logged,
// so a client can put any byte in it.
#include <gtest/gtest.h>

#include <algorithm>

#include "reqpath/proxy_fixture.hpp"

namespace tc::test {
namespace {

class AccessLogRequests : public ProxyFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> sites() const override {
    return {{"log", "server_name log.test\nlocation / {\n  proxy @UP@\n}\n"}};
  }
  Script script() const override {
    return [](UpstreamSession& s) { s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); };
  }
};

TEST_F(AccessLogRequests, DecodedPathsCannotForgeLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"/q%22uote", "/q\\x22uote"},
      {"/back%5Cslash", "/back\\x5Cslash"},
      // Fields faked after a closing quote.
      {"/x%22%20404%200%200.001ms", "/x\\x22 404 0 0.001ms"},
      // Control bytes: the dispatcher may refuse such a path outright; if it serves it, the
      // log shows the bytes escaped.
      {"/cr%0Dlf%0A", "/cr\\x0Dlf\\x0A"},
      {"/tab%09del%7F", "/tab\\x09del\\x7F"},
      {"/x%22%20200%200%200.001ms%0A2024-01-01%2000:00:00%20[10.0.0.1]%20%22GET%20/admin",
       "/x\\x22 200 0 0.001ms\\x0A2024-01-01 00:00:00 [10.0.0.1] \\x22GET /admin"},
  };
  std::vector<std::string> expected;
  for (const auto& [target, logged] : cases) {
    const int status = request("GET", target, "log.test").status;
    if (status == 200) {
      expected.push_back("[127.0.0.1] \"GET " + logged + "\" 200 2 ");
    } else {
      EXPECT_EQ(status, 400) << target;
      EXPECT_NE(logged.find("\\x0"), std::string::npos) << target << " refused";
    }
  }
  ASSERT_GE(expected.size(), 3u);
  const std::vector<std::string> lines = logLines("log.test");
  ASSERT_EQ(lines.size(), expected.size());  // one line per served request, no more
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), '"'), 2) << lines[i];
  }
}

}  // namespace
}  // namespace tc::test
