/*
 * Checks two small helpers for plain answers: plainError, which sends a short text with a status
 * through a response writer, and reasonPhrase, which maps a status code to its standard words.
 */
#include <gtest/gtest.h>

#include "http/response_writer.hpp"
#include "support/recording_writer.hpp"

namespace tc {
namespace {

TEST(PlainError, ReplacesTypeAndDropsLength) {
  test::RecordingWriter w;
  // The length and type set here belong to an answer that is being given up. The new body has 12
  // bytes with its newline, so a length of 999 would leave the client waiting for more.
  w.header().set("Content-Length", "999");
  w.header().set("Content-Type", "text/html");
  w.header().set("Retry-After", "5");
  test::runAwaitable(http::plainError(w, 502, "Bad Gateway"));
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "Bad Gateway\n");
  EXPECT_FALSE(w.sentHeader.has("Content-Length"));
  EXPECT_EQ(w.sentHeader.values("Content-Type"),
            std::vector<std::string_view>{"text/plain; charset=utf-8"});
  EXPECT_EQ(w.sentHeader.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.sentHeader.get("Retry-After"), "5");
}

// An unknown code gives an empty phrase, even when it lies in a valid class as 299 does.
TEST(ReasonPhrase, KnownAndUnknown) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {200, "OK"},          {301, "Moved Permanently"}, {404, "Not Found"},
      {413, "Content Too Large"}, {429, "Too Many Requests"}, {502, "Bad Gateway"},
      {0, ""},              {299, ""},                  {999, ""},
  };
  for (const auto& [code, phrase] : cases) EXPECT_EQ(http::reasonPhrase(code), phrase) << code;
}

}  // namespace
}  // namespace tc
