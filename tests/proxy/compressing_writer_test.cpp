/*
 * Checks how CompressingWriter puts gzip between a handler and an inner writer, here a
 * RecordingWriter that keeps the header and bytes it receives. The tests write through the wrapper
 * and then read what reached the inner writer. An answer of unknown length is held until it
 * outgrows minLength, is flushed or is finished, and that moment settles whether it is compressed.
 */
#include "proxy/compressing_writer.hpp"

#include <gtest/gtest.h>

#include "http/gunzip.hpp"
#include "support/recording_writer.hpp"

namespace tc {
namespace {

using test::RecordingWriter;
using test::runAwaitable;

// What a client decodes from the gzip bytes received so far.
std::string decoded(std::string_view gz) {
  // Decoding starts afresh on each call, so gz must begin at the first byte of the stream. A
  // stream that lacks its end still yields the text received so far.
  http::Gunzip g;
  std::string out;
  g.feed(gz);
  while (g.pending()) {
    auto step = g.next();
    if (!step.ok) return "<corrupt>";
    out.append(step.data);
  }
  return out;
}

// The pieces are taken by value so that the coroutine frame keeps the strings alive across each
// co_await; w is only referenced and must outlive the run.
awaitable<void> writeAll(CompressingWriter& w, std::vector<std::string> pieces) {
  for (const auto& p : pieces) co_await w.write(p);
}

TEST(CompressingWriter, StreamedAnswerFlushesDecodableBytesAndEndsTheStream) {
  RecordingWriter inner;
  inner.offerFlusher = true;
  CompressingWriter w(inner, http::ContentCoding::Gzip);
  ASSERT_NE(w.flusher(), nullptr);
  w.header().set("Content-Type", "text/event-stream");
  w.writeHeader(200);
  EXPECT_FALSE(inner.committed());  // unknown length: held until it grows or is pushed

  runAwaitable(writeAll(w, {"data: one\n\n"}));
  EXPECT_EQ(runAwaitable(w.flusher()->flush()), error_code());
  ASSERT_TRUE(inner.committed());
  EXPECT_EQ(inner.sentHeader.get("Content-Encoding"), "gzip");
  EXPECT_EQ(inner.sentHeader.get("Vary"), "Accept-Encoding");
  EXPECT_EQ(inner.flushes, 1);
  EXPECT_EQ(decoded(inner.body), "data: one\n\n");

  runAwaitable(writeAll(w, {"data: two\n\n"}));
  runAwaitable(w.flusher()->flush());
  EXPECT_EQ(decoded(inner.body), "data: one\n\ndata: two\n\n");
  runAwaitable(w.finish());
  // decoded() would accept a stream that was cut short, so finished() is asked here: it depends on
  // the ending that finish() adds.
  http::Gunzip whole;
  whole.feed(inner.body);
  while (whole.pending()) whole.next();
  EXPECT_TRUE(whole.finished());
}

TEST(CompressingWriter, HeldAnswerGoesOutPlainWhenSmallAndCompressedOnceItGrows) {
  // Exactly minLength bytes stay plain and one more byte compresses. The split at 600 needs
  // minLength to be at least 600, because substr throws when it starts beyond the end.
  for (std::size_t size : {CompressingWriter::minLength, CompressingWriter::minLength + 1}) {
    RecordingWriter inner;
    CompressingWriter w(inner, http::ContentCoding::Gzip);
    w.header().set("Content-Type", "application/json");
    const std::string body(size, 'j');
    runAwaitable(writeAll(w, {body.substr(0, 600), body.substr(600)}));
    runAwaitable(w.finish());
    const bool compressed = size > CompressingWriter::minLength;
    EXPECT_EQ(w.compressing(), compressed) << size;
    EXPECT_EQ(inner.sentHeader.has("Content-Encoding"), compressed) << size;
    EXPECT_EQ(compressed ? decoded(inner.body) : inner.body, body) << size;
  }
}

TEST(CompressingWriter, InformationalAnswersPassAndAFailedClientStopsTheStream) {
  RecordingWriter inner;
  inner.failAfter = 10;
  CompressingWriter w(inner, http::ContentCoding::Gzip);
  w.writeHeader(103);
  EXPECT_EQ(inner.informational, std::vector<int>{103});
  w.header().set("Content-Type", "text/plain");
  // With a declared length the choice falls inside writeHeader, before any body. The length counts
  // uncompressed bytes, so it must not reach the client beside gzip.
  w.header().set("Content-Length", "5000");
  w.writeHeader(200);
  EXPECT_EQ(inner.sentHeader.get("Content-Encoding"), "gzip");
  EXPECT_FALSE(inner.sentHeader.has("Content-Length"));
  // Enough text that the codec hands bytes on and meets the failure.
  std::string text;
  // The product is unsigned and wraps at 2^32, which scatters the digits (i = 2 gives 1013904226)
  // and leaves little for gzip to shrink.
  for (int i = 0; text.size() < 200000; ++i) text += std::to_string(i * 2654435761u) + " ";
  auto first = runAwaitable(w.write(text));
  EXPECT_TRUE(first.ec);
  auto second = runAwaitable(w.write("more"));
  EXPECT_TRUE(second.ec);
  runAwaitable(w.finish());  // nothing more is sent, nothing breaks
  EXPECT_EQ(inner.body.size(), 10u);
}

}  // namespace
}  // namespace tc
