// Content sniffing and the extension table.
// g++ 12 reports a false out-of-bounds copy for the short string literals of the table at -O2.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include <gtest/gtest.h>

#include <filesystem>

#include "http/mime_sniff.hpp"
#include "http/mime_types.hpp"

namespace {
using namespace std::string_literals;
using tc::http::sniffContentType;

// Checks two pure lookups through tables of inputs: one derives a content type from a body's
// leading bytes, the other from a path's extension. The sniffing rows pair raw data with the full
// expected type, charset included, and mix matches with near misses, so a signature that is too
// loose fails as surely as a missing one. The extension checks run partly on the host's own type
// list, where there is one. No state passes between the two tests.
TEST(Sniff, SignatureTable) {
  struct Case {
    // Data with NUL bytes inside needs the s suffix, since a plain literal converted to
    // std::string stops at its first NUL. Some literals are split because a hex escape takes every
    // hex digit after it: "\x00AVI" would read the A as part of the escape.
    std::string data;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"just words\r\n\t", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<b>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // "/" ends no tag name here
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<a ", "text/html; charset=utf-8"},
      {"<abbr>", "text/plain; charset=utf-8"},
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"BM\x10\x00"s, "image/bmp"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"GIF87a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp41"s, "video/mp4"},
      {"\x00\x00\x00\x14" "ftypisom\x00\x00\x00\x00" "mp41"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "application/octet-stream"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00\x10"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"text then \x01 a control byte"s, "application/octet-stream"},
      {"escape \x1B is text"s, "text/plain; charset=utf-8"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
  };
  // The font object row has its "LP" at offset 34, behind control bytes that would otherwise make
  // the data binary, so the signature has to win over that check. In the last row the NUL sits at
  // index 512, just outside the window.
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << c.data;
}

TEST(MimeTypes, BuiltinTableAndSystemList) {
  using tc::http::typeByExtension;
  EXPECT_EQ(typeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByExtension(".htm"), "text/html; charset=utf-8");
  // Case is ignored: ".JS" must find the same type as ".js".
  EXPECT_EQ(typeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeByExtension(".png"), "image/png");
  EXPECT_EQ(typeByExtension(".txt"), "text/plain; charset=utf-8");
  // An unknown extension and an empty one both give an empty string, not a default type.
  EXPECT_EQ(typeByExtension(".no-such-ext"), "");
  EXPECT_EQ(typeByExtension(""), "");
  // These two types are checked only where the host has the system list, so the test also passes
  // on a machine without it.
  if (std::filesystem::exists("/etc/mime.types")) {
    EXPECT_EQ(typeByExtension(".mp3"), "audio/mpeg");
    EXPECT_EQ(typeByExtension(".csv"), "text/csv; charset=utf-8");  // text types get UTF-8
  }

  using tc::http::extensionOf;
  // Only the last dot counts, so "b.tar.gz" gives ".gz".
  EXPECT_EQ(extensionOf("/a/b.tar.gz"), ".gz");
  // A dot in a directory name must not count: the search ends at the last slash.
  EXPECT_EQ(extensionOf("/a.d/b"), "");
  // A name that begins with its only dot is all extension.
  EXPECT_EQ(extensionOf("/a/.hidden"), ".hidden");
}

}  // namespace
