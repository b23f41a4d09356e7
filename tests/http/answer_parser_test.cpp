/*
 * Checks the answer parser by feeding it HTTP/1 answers as text and comparing status, fields,
 * trailers, body, keep-alive or the error. The texts go through feedAnswer with a cut and a room,
 * which the first and third tests vary so that no result hangs on where the input splits. One
 * FlatFields serves a whole test, so a leftover from one answer would show in the next. The last
 * test holds the results against Beast's own parser.
 */
#include "http/answer_parser.hpp"
#include "support/answer_feed.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <vector>

namespace tc::http {
namespace {
namespace bhttp = boost::beast::http;

using Fields = testsupport::FedAnswer::Fields;
using testsupport::feedAnswer;

// Both answers run through all nine pairs of cut and room, the chunked one after the sized one on
// the same fields. A cut of 100000 is longer than either text, while 1 parts each CR from its LF.
TEST(AnswerParser, FieldsTrailersAndBodyInAnyCutThroughAnyBuffer) {
  // A value far beyond the text's first room makes it move while the head is read.
  const std::string big(3000, 'v');
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Big: " + big +
                            "\r\nContent-Length: 26\r\n\r\nabcdefghijklmnopqrstuvwxyz";
  // Chunk sizes are hex: a is 10, so with the chunk of 3 the body has 13 bytes, and the extension
  // is dropped. The head announces X-Sum but not X-More, yet both are expected as trailers.
  const std::string chunked =
      "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
      "a\r\n0123456789\r\n3;ext=1\r\nabc\r\n0\r\nX-Sum: 13\r\nX-More: yes\r\n\r\n";
  FlatFields fields;  // one connection's: each answer starts it afresh
  for (std::size_t cut : {1, 5, 100000})
    for (std::size_t room : {1, 7, 4096}) {
      SCOPED_TRACE(testing::Message() << "cut " << cut << " room " << room);
      const testsupport::FedAnswer a = feedAnswer(sized, cut, room, fields);
      ASSERT_FALSE(a.ec) << a.ec.message();
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "abcdefghijklmnopqrstuvwxyz");
      ASSERT_EQ(a.head.size(), 3u);
      EXPECT_EQ(a.head[1], (std::pair<std::string, std::string>{"X-Big", big}));
      EXPECT_EQ(a.contentType, "text/plain");
      EXPECT_TRUE(a.trailers.empty());
      EXPECT_TRUE(a.keepAlive);

      const testsupport::FedAnswer b = feedAnswer(chunked, cut, room, fields);
      ASSERT_FALSE(b.ec) << b.ec.message();
      EXPECT_EQ(b.status, 404);
      EXPECT_EQ(b.body, "0123456789abc");
      EXPECT_EQ(b.head.size(), 2u);
      // This answer has no Content-Type, so the text/plain of the answer before it must not
      // survive in the shared fields.
      EXPECT_EQ(b.contentType, "none");
      EXPECT_EQ(b.trailers, (Fields{{"X-Sum", "13"}, {"X-More", "yes"}}));
    }
}

// How the body is framed and whether the connection goes on.
TEST(AnswerParser, FramingAndKeepAlive) {
  struct Case {
    const char* what;
    std::string wire;
    // headRequest marks an answer to HEAD, which has no body whatever its length says; eof marks
    // input that ends after the text.
    bool headRequest, eof;
    std::string body;
    bool keepAlive;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // An answer with neither length nor chunked runs to the close, so its connection cannot go on.
  // HTTP/1.0 needs an explicit keep-alive, and close outweighs keep-alive in one list. Lengths
  // repeating the same number, 3, 3 and 3 again, count as one. Where gzip follows chunked, the
  // chunk framing is not undone: the body is the 1, the CRLF and the z as sent.
  const std::vector<Case> cases = {
      {"to the close", "HTTP/1.1 200 OK\r\n\r\nabc", false, true, "abc", false},
      {"1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, false, "x", false},
      {"1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx",
       false, false, "x", true},
      {"close", ok + "Connection: keep-alive, close\r\nContent-Length: 0\r\n\r\n", false, false, "", false},
      {"204 ignores its length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, false, "", true},
      {"304 ignores chunked", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, false,
       "", true},
      {"100", "HTTP/1.1 100 Continue\r\n\r\n", false, false, "", true},
      {"answer to HEAD", ok + "Content-Length: 10\r\n\r\n", true, false, "", true},
      {"length repeated in a list", ok + "Content-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", false, false,
       "abc", true},
      {"chunked last of the codings", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", false,
       false, "z", true},
      {"a coding after chunked reads to the close",
       ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n1\r\nz", false, true, "1\r\nz", false},
      {"no reason phrase, blanks around values", "HTTP/1.1 200\r\nContent-Length:\t 2 \r\n\r\nhi", false, false,
       "hi", true},
  };
  FlatFields fields;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testsupport::FedAnswer p = feedAnswer(c.wire, 3, 64, fields, c.headRequest, c.eof);
    ASSERT_FALSE(p.ec) << p.ec.message();
    EXPECT_EQ(p.body, c.body);
    EXPECT_EQ(p.keepAlive, c.keepAlive);
  }
}

// Each of these would let two readers of the answer disagree on where it ends, or carries
// bytes no field may hold.
TEST(AnswerParser, RefusesWhatCouldDesynchronise) {
  using E = bhttp::error;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Prefix for the chunk cases: this head is complete and valid, so the error must come from what
  // follows it.
  const std::string te = ok + "Transfer-Encoding: chunked\r\n\r\n";
  // Each entry names the exact error, not just that there is one. Both overflow cases are 2 to the
  // 64th, one past the largest 64-bit value: 18446744073709551616 in decimal, a 1 with sixteen
  // zeros in hex. The NUL case gives its length, 12, because a plain literal would end at the NUL.
  // The 70000-byte cases work only while the parser's limits lie below that.
  const struct {
    const char* what;
    std::string wire;
    E expected;
  } cases[] = {
      {"version 2", "HTTP/2.0 200 OK\r\n\r\n", E::bad_version},
      {"not HTTP", "ICY 200 OK\r\n\r\n", E::bad_version},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", E::bad_status},
      {"status below 100", "HTTP/1.1 099 Odd\r\n\r\n", E::bad_status},
      {"control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", E::bad_reason},
      {"folded line", ok + "X-A: one\r\n two\r\nContent-Length: 0\r\n\r\n", E::bad_field},
      {"blank before the colon", ok + "Content-Length : 0\r\n\r\n", E::bad_field},
      {"no colon", ok + "Content-Length\r\n\r\n", E::bad_field},
      {"bare LF ends a line", ok + "X-A: 1\nContent-Length: 0\r\n\r\n", E::bad_value},
      {"bare CR in a value", ok + "X-A: 1\rContent-Length: 0\r\n\r\n", E::bad_value},
      {"NUL in a value", ok + std::string("X-A: a\0b\r\n\r\n", 12), E::bad_value},
      {"two lengths", ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", E::multiple_content_length},
      {"two lengths in a list", ok + "Content-Length: 3, 4\r\n\r\nabcd", E::multiple_content_length},
      {"empty list element", ok + "Content-Length: 3,\r\n\r\nabc", E::bad_content_length},
      {"signed length", ok + "Content-Length: +3\r\n\r\nabc", E::bad_content_length},
      {"empty length", ok + "Content-Length: \r\n\r\n", E::bad_content_length},
      {"length past 64 bits", ok + "Content-Length: 18446744073709551616\r\n\r\n", E::bad_content_length},
      {"length after chunked", ok + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       E::bad_content_length},
      {"chunked after a length", ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       E::bad_transfer_encoding},
      {"chunked twice", ok + "Transfer-Encoding: chunked, chunked\r\n\r\n", E::bad_transfer_encoding},
      {"chunked twice in two fields", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       E::bad_transfer_encoding},
      {"a coding that is no token", ok + "Transfer-Encoding: chunked\xda\r\n\r\n", E::bad_transfer_encoding},
      {"chunked with a parameter", ok + "Transfer-Encoding: chunked;q=1\r\n\r\n", E::bad_transfer_encoding},
      {"chunk size not hex", te + "zz\r\nab\r\n0\r\n\r\n", E::bad_chunk},
      {"chunk size past 64 bits", te + "10000000000000000\r\n", E::bad_chunk},
      {"chunk size line ends in a bare LF", te + "2\nab\r\n0\r\n\r\n", E::bad_chunk},
      {"chunk data longer than its size", te + "2\r\nabc\r\n0\r\n\r\n", E::bad_chunk},
      {"unclosed quote in an extension", te + "2;a=\"b\r\nab\r\n0\r\n\r\n", E::bad_chunk_extension},
      {"folded trailer", te + "0\r\nX-T: 1\r\n 2\r\n\r\n", E::bad_field},
      {"head past the limit", ok + "X-A: " + std::string(70000, 'a') + "\r\n\r\n", E::header_limit},
      {"chunk line past the limit", te + "1;" + std::string(70000, 'a'), E::bad_chunk},
      {"body cut short", ok + "Content-Length: 5\r\n\r\nabc", E::partial_message},
      {"chunks cut short", te + "5\r\nabc", E::partial_message},
      {"head cut short", ok + "Content-Length: 5\r\n", E::partial_message},
  };
  FlatFields fields;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Byte by byte and in one piece must give the same error. The last argument, eof, is true for
    // every case, which is what makes the three texts cut short a partial_message and not a wait
    // for more.
    for (std::size_t cut : {1, 100000}) {
      const testsupport::FedAnswer p = feedAnswer(c.wire, cut, 16, fields, false, true);
      EXPECT_EQ(p.ec, bhttp::make_error_code(c.expected)) << p.ec.message();
    }
  }
}

// On answers both read, this parser and Beast's agree on status, fields, body and keep-alive.
TEST(AnswerParser, AgreesWithBeastOnWellFormedAnswers) {
  // These hold spots where two parsers could part: a repeated field, an empty value, an escaped
  // quote in a chunk extension, bytes above 127. Chunk E is 14 bytes, 3 of text, two CRLFs and 7
  // more of text, so its data has a blank line that must not pass for framing.
  const std::string wires[] = {
      "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Length: 5\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nhello",
      "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\nX-Empty:\r\n\r\n"
      "4;x=\"q\\\"\"\r\nwiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nA: b\r\n\r\n",
      "HTTP/1.0 302 Found\r\nLocation: /x\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 \xc3\xa9t\xc3\xa9\r\nX-Obs: caf\xc3\xa9\r\nContent-Length: 1\r\n\r\n!",
  };
  FlatFields fields;
  for (const std::string& wire : wires) {
    SCOPED_TRACE(wire);
    const testsupport::FedAnswer ours = feedAnswer(wire, 7, 3, fields);
    ASSERT_FALSE(ours.ec) << ours.ec.message();

    bhttp::response_parser<bhttp::string_body> beast;
    // Without eager, Beast would stop after the head and leave the body unread.
    beast.eager(true);
    error_code ec;
    beast.put(asio::buffer(wire), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(beast.is_done());
    const auto& msg = beast.get();
    EXPECT_EQ(ours.status, msg.result_int());
    EXPECT_EQ(ours.body, msg.body());
    EXPECT_EQ(ours.keepAlive, beast.keep_alive());
    Fields beastFields;
    for (const auto& f : msg) beastFields.emplace_back(f.name_string(), f.value());
    // Beast puts trailers into the same container as the head's fields, so ours are joined in that
    // order first. It also keeps fields of one name together, so a repeated name must stand on
    // adjacent lines, as Set-Cookie does, for the orders to match.
    Fields all = ours.head;
    all.insert(all.end(), ours.trailers.begin(), ours.trailers.end());
    EXPECT_EQ(all, beastFields);
  }
}

}  // namespace
}  // namespace tc::http
