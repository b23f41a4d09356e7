/*
 * Guesses a content type from a resource's leading bytes by running ordered tests and returning at
 * the first hit. Markup is looked for past leading whitespace; the signature table and the MP4 and
 * WebM probes then read the data from its very first byte. If none of them fits, a scan for
 * control bytes decides between binary and plain text. Nothing here changes at run time, and the
 * returned views point at string literals, so they outlive the data passed in.
 */
#include "http/mime_sniff.hpp"

#include <cstdint>

namespace tc::http {
namespace {

using Bytes = std::string_view;

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// A pattern with a mask: byte i matches when (data[i] & mask[i]) == pattern[i].
struct Masked {
  // Bits that the mask clears must be zero here too, since the masked data byte is compared with
  // this one as it stands; hence the zero bytes in the RIFF entries.
  Bytes pattern;
  // At least as long as the pattern, because matching indexes both with the same i.
  Bytes mask;
  std::string_view type;
};

bool matchMasked(Bytes data, Bytes pattern, Bytes mask) {
  // Short data is a mismatch, never a partial match, and this check keeps data[i] in range below.
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

// Markup that identifies HTML: matched case-insensitively after leading whitespace and
// followed by a tag-terminating byte (space or ">").
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

// The terminator keeps short tags from matching longer ones: "<br>" fails against "<B" because 'r'
// follows, and matches the "<BR" entry instead.
bool matchHTMLTag(Bytes data, std::string_view tag) {
  // The extra byte is the terminator, so data that ends right after the tag does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'd' (0x64) into 'D' (0x44). The '1' of "<H1" is not a letter and
    // must match exactly.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;  // letters compare without case
    if (c != t) return false;
  }
  unsigned char end = static_cast<unsigned char>(data[tag.size()]);
  return end == ' ' || end == '>';
}

using namespace std::string_view_literals;

// Exact signatures (mask of all ones) and masked ones, in the standard's order within each
// group; the first match wins.
const Masked kSignatures[] = {
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    // Byte-order marks.
    {"\xFE\xFF"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "\xFF\xFF"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    // Audio and video.
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    // Fonts.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     "\xFF\xFF\xFF\xFF"sv, "application/wasm"},
};

// Needs at least four bytes. Each passes through unsigned char first, or a negative char would
// spread its sign over the higher bits. The bytes 00 00 00 18 give 24.
std::uint32_t bigEndian32(Bytes b) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMP4(Bytes data) {
  // Twelve bytes cover the box size, the box type and the major brand at offsets 0, 4 and 8.
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data);
  // The whole box must lie within the data, which the caller has already cut to kSniffLength; the
  // brand loop relies on this bound.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Compatible brands come in steps of four, from 16 on because bytes 12 to 15 hold the minor
  // version. A boxSize of 24 has this look at 16 and 20.
  for (std::size_t i = 16; i + 3 <= boxSize; i += 4)
    if (data.substr(i, 3) == "mp4") return true;
  return false;
}

// An EBML header whose DocType element says "webm".
bool isWebM(Bytes data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  // The first DocType ID found decides the answer; later ones are not tried.
  for (std::size_t i = 4; i + 1 < data.size() && i < 38; ++i) {
    if (data.substr(i, 2) != "\x42\x82"sv) continue;
    std::size_t at = i + 2;
    if (at >= data.size()) return false;
    // The element size is a variable-length integer; its leading zero bits give its length.
    unsigned char first = static_cast<unsigned char>(data[at]);
    std::size_t len = 1;
    // For 0x84 the top bit is set, so len stays 1 and the text starts at the next byte; 0x40 gives
    // 2. The limit of 8 ends the loop when first is zero.
    for (unsigned char mask = 0x80; len < 8 && (first & mask) == 0; mask >>= 1) ++len;
    at += len;
    return at + 4 <= data.size() && data.substr(at, 4) == "webm";
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out because text uses
// them. Bytes from 0x80 up are not binary either, so UTF-8 text passes.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  // A separate view, so that whitespace is skipped for markup alone: " <html>" is HTML, while "
  // %PDF-" ends up as plain text.
  Bytes markup = data;
  while (!markup.empty() && isWhitespace(static_cast<unsigned char>(markup.front())))
    markup.remove_prefix(1);
  for (std::string_view tag : kHTMLTags)
    if (matchHTMLTag(markup, tag)) return "text/html; charset=utf-8";
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Has to run before the binary scan: UTF-16 text with a byte-order mark usually contains zero
  // bytes, which that scan would call binary.
  for (const Masked& sig : kSignatures)
    if (matchMasked(data, sig.pattern, sig.mask)) return sig.type;
  if (isMP4(data)) return "video/mp4";
  if (isWebM(data)) return "video/webm";

  // Empty input gets here without a match and has no byte to reject, so it counts as plain text.
  for (unsigned char c : data)
    if (isBinaryByte(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace tc::http
