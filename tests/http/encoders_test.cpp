/*
 * Tests the choice of a content coding from Accept-Encoding, which media types count as
 * compressible, and the streaming encoders. The encoder tests feed input with an End mode, then
 * take next() while pending() holds, and most close the stream with one Finish. Gzip and zstd
 * output is judged by unpacking it with zlib and libzstd directly, so the encoders are not checked
 * against themselves.
 */
#include "http/encoders.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

namespace tc::http {
namespace {

ContentCoding choose(std::string_view acceptEncoding) {
  Headers h;
  h.add("Accept-Encoding", acceptEncoding);
  return negotiateCoding(h);
}

TEST(NegotiateCoding, ClientQValuesFirstThenServerPreference) {
  struct Case {
    std::string_view header;
    ContentCoding want;
  };
  // At equal q the order is zstd, br, gzip. A star stands for the codings not named: in "*;q=0.5,
  // gzip" zstd gets 0.5 and gzip 1, so gzip wins, and in "zstd;q=0, *" br is the best one left. No
  // coding is made for deflate, so alone it yields Identity.
  const Case cases[] = {
      {"gzip", ContentCoding::Gzip},
      {"GZip", ContentCoding::Gzip},
      {"x-gzip", ContentCoding::Gzip},
      {"br", ContentCoding::Brotli},
      {"zstd", ContentCoding::Zstd},
      {"gzip, deflate, br, zstd", ContentCoding::Zstd},
      {"gzip, br", ContentCoding::Brotli},
      {"br;q=0.9, gzip", ContentCoding::Gzip},
      {"zstd;q=0.5, br;q=0.8, gzip;q=0.7", ContentCoding::Brotli},
      {"gzip;q=0", ContentCoding::Identity},
      {"gzip;q=0.000, br;q=0", ContentCoding::Identity},
      {"*", ContentCoding::Zstd},
      {"*;q=0.5, gzip", ContentCoding::Gzip},
      {"zstd;q=0, *", ContentCoding::Brotli},
      {"*;q=0", ContentCoding::Identity},
      {"identity", ContentCoding::Identity},
      {"deflate", ContentCoding::Identity},
      {"", ContentCoding::Identity},
      {" gzip ; q=1.0 ", ContentCoding::Gzip},
      {"gzip;Q=0.5,,br;q=0.4", ContentCoding::Gzip},
      // Malformed q-values do not count as acceptance.
      {"gzip;q=abc", ContentCoding::Identity},
      {"gzip;q=1.5", ContentCoding::Identity},
      {"gzip;q=0.1234", ContentCoding::Identity},
      {"gzip;q", ContentCoding::Identity},
      {"br;q=2, gzip", ContentCoding::Gzip},
      {"gzip;level=1", ContentCoding::Gzip},
  };
  for (const Case& c : cases) EXPECT_EQ(choose(c.header), c.want) << "'" << c.header << "'";

  // Repeated header lines count as one list: br at 1 beats gzip at 0.5.
  Headers twoLines;
  twoLines.add("Accept-Encoding", "gzip;q=0.5");
  twoLines.add("Accept-Encoding", "br");
  EXPECT_EQ(negotiateCoding(twoLines), ContentCoding::Brotli);
  EXPECT_EQ(negotiateCoding(Headers{}), ContentCoding::Identity);
}

// Letter case, leading blanks and parameters do not matter. textual/x is listed because the prefix
// text without its slash must not match.
TEST(CompressibleType, TextLikeTypesOnly) {
  for (std::string_view t :
       {"text/html; charset=utf-8", "text/css", "TEXT/PLAIN", "application/json",
        "application/problem+json", "application/javascript", "text/javascript; charset=utf-8",
        "application/xml", "application/atom+xml", "image/svg+xml", "application/wasm",
        " application/json ; charset=utf-8"})
    EXPECT_TRUE(compressibleType(t)) << t;
  for (std::string_view t : {"", "image/png", "image/jpeg", "application/octet-stream",
                             "application/zip", "video/mp4", "application/gzip", "textual/x"})
    EXPECT_FALSE(compressibleType(t)) << t;
}

// Runs the whole input through the encoder in pieces, each ended as told, and checks every
// step's bound.
std::string encodeAll(Encoder& e, std::string_view input, std::size_t piece,
                      Encoder::End each = Encoder::End::More) {
  std::string out;
  auto drain = [&] {
    while (e.pending()) {
      auto step = e.next();
      EXPECT_TRUE(step.ok);
      EXPECT_LE(step.data.size(), Encoder::maxStep);
      out.append(step.data);
    }
  };
  for (std::size_t at = 0; at < input.size(); at += piece) {
    e.feed(input.substr(at, piece), each);
    drain();
  }
  // Finish carries no data of its own. For empty input the loop above never runs and this is the
  // only feed.
  e.feed({}, Encoder::End::Finish);
  drain();
  return out;
}

std::string gunzip(std::string_view in) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // A stream cut short ends the loop too: with no input left inflate returns Z_BUF_ERROR, which is
  // not Z_STREAM_END, so the result is the corrupt marker.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

std::string unzstd(std::string_view in) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::string out;
  char buf[16384];
  // zstd returns 0 once a frame is fully decoded and flushed. Starting at 1 sends empty input into
  // the loop, where the check for no progress ends it and it counts as corrupt.
  std::size_t rc = 1;
  while (src.pos < src.size || rc != 0) {
    ZSTD_outBuffer dst{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(d, &dst, &src);
    if (ZSTD_isError(rc) || (dst.pos == 0 && src.pos == src.size)) break;
    out.append(buf, dst.pos);
  }
  ZSTD_freeDCtx(d);
  return rc == 0 ? out : "<corrupt>";
}

std::string sampleText(std::size_t n) {
  std::string s;
  // 7919 shares no factor with 1000, so the numbers run 0, 919, 838 and repeat only after 1000
  // lines: easy to compress, but not one constant line.
  for (std::size_t i = 0; s.size() < n; ++i)
    s += "<li class=\"item\">entry " + std::to_string(i * 7919 % 1000) + "</li>\n";
  s.resize(n);
  return s;
}

TEST(Encoders, StreamedPiecesDecodeToTheInput) {
  const std::string text = sampleText(300 * 1024);
  struct Case {
    ContentCoding coding;
    std::string (*decode)(std::string_view);
  };
  for (Case c : {Case{ContentCoding::Gzip, gunzip}, Case{ContentCoding::Zstd, unzstd}}) {
    for (auto each : {Encoder::End::More, Encoder::End::Flush}) {
      // The 300 KiB make 308 pieces of up to 1000 bytes, or two of up to 200 KiB. The size bound
      // below must hold even with a flush after each small piece.
      for (std::size_t piece : {std::size_t{1000}, std::size_t{200 * 1024}}) {
        auto e = makeEncoder(c.coding);
        ASSERT_NE(e, nullptr);
        std::string packed = encodeAll(*e, text, piece, each);
        EXPECT_LT(packed.size(), text.size() / 3) << codingName(c.coding);
        EXPECT_EQ(c.decode(packed), text) << codingName(c.coding) << " piece " << piece;
      }
    }
    // An empty stream is still a valid one.
    auto e = makeEncoder(c.coding);
    EXPECT_EQ(c.decode(encodeAll(*e, "", 1)), "");
  }
  // Brotli output is not decoded here; only its size and the bound on each step are checked.
  auto br = makeEncoder(ContentCoding::Brotli);
  ASSERT_NE(br, nullptr);
  EXPECT_LT(encodeAll(*br, text, 4096).size(), text.size() / 3);
  EXPECT_EQ(makeEncoder(ContentCoding::Identity), nullptr);
}

TEST(Encoders, FlushMakesEverythingFedSoFarDecodable) {
  // A streamed answer: what was written must reach the client before the stream ends.
  auto e = makeEncoder(ContentCoding::Gzip);
  std::string out;
  e->feed("first ", Encoder::End::More);
  while (e->pending()) out.append(e->next().data);
  e->feed("event\n", Encoder::End::More);
  while (e->pending()) out.append(e->next().data);
  e->feed({}, Encoder::End::Flush);
  while (e->pending()) out.append(e->next().data);
  // The stream has no end yet, so gunzip above would call it corrupt. Here a single inflate call
  // must yield all 12 bytes fed so far.
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(out.data());
  z.avail_in = static_cast<uInt>(out.size());
  char buf[256];
  z.next_out = reinterpret_cast<Bytef*>(buf);
  z.avail_out = sizeof buf;
  inflate(&z, Z_SYNC_FLUSH);
  EXPECT_EQ(std::string(buf, sizeof buf - z.avail_out), "first event\n");
  inflateEnd(&z);
}

}  // namespace
}  // namespace tc::http
