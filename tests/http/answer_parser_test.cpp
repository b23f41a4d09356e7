#include "http/answer_parser.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>

#include <string>
#include <vector>

namespace tc::http {
namespace {

struct Parsed {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> head, trailers;
  std::string body;
  std::string contentType;
};

// Feeds the whole answer, taking its body through a buffer of `room` bytes at a time; the
// fields' text is the connection's, kept from answer to answer.
Parsed parse(std::string_view wire, std::size_t room, FlatFields& fields) {
  AnswerParser p(fields);
  p.eager(true);
  Parsed out;
  std::vector<char> buf(room);
  while (!p.is_done()) {
    p.bodyInto(asio::buffer(buf.data(), buf.size()));
    error_code ec;
    wire.remove_prefix(p.put(asio::buffer(wire.data(), wire.size()), ec));
    out.body.append(buf.data(), p.bodyBytes());
    if (ec && ec != boost::beast::http::error::need_buffer) {
      ADD_FAILURE() << ec.message();
      break;
    }
  }
  out.status = p.status();
  for (std::size_t i = 0; i < p.fieldCount(); ++i) {
    const auto f = p.field(i);
    (i < p.headFields() ? out.head : out.trailers).emplace_back(f.name, f.value);
  }
  out.contentType = std::string(p.find("content-type").value_or("none"));
  return out;
}

TEST(AnswerParser, FieldsTrailersAndBodyThroughASmallBuffer) {
  // A value far beyond the text's first room makes it move while the head is read.
  const std::string big(3000, 'v');
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Big: " + big +
                            "\r\nContent-Length: 26\r\n\r\nabcdefghijklmnopqrstuvwxyz";
  const std::string chunked =
      "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
      "a\r\n0123456789\r\n3;ext=1\r\nabc\r\n0\r\nX-Sum: 13\r\nX-More: yes\r\n\r\n";
  FlatFields fields;  // one connection's: each answer starts it afresh
  for (std::size_t room : {1, 7, 4096}) {
    SCOPED_TRACE(room);
    const Parsed a = parse(sized, room, fields);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "abcdefghijklmnopqrstuvwxyz");
    ASSERT_EQ(a.head.size(), 3u);
    EXPECT_EQ(a.head[1], (std::pair<std::string, std::string>{"X-Big", big}));
    EXPECT_EQ(a.contentType, "text/plain");
    EXPECT_TRUE(a.trailers.empty());

    const Parsed b = parse(chunked, room, fields);
    EXPECT_EQ(b.status, 404);
    EXPECT_EQ(b.body, "0123456789abc");
    EXPECT_EQ(b.head.size(), 2u);
    EXPECT_EQ(b.contentType, "none");
    EXPECT_EQ(b.trailers, (std::vector<std::pair<std::string, std::string>>{{"X-Sum", "13"},
                                                                            {"X-More", "yes"}}));
  }
}

}  // namespace
}  // namespace tc::http
