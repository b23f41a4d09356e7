/*
 * Parses an HTTP/1.x answer incrementally from the buffers its caller hands to put: status line
 * and fields first, then a body framed by length, by chunks or by the end of the connection. While
 * the fields are read, frameField gathers the framing facts, and parseHead turns them into the
 * state that later put calls act on. put returns how many bytes it took, and the caller must
 * present the untaken ones again with new ones behind them, because scanned_ is an offset into
 * them. That offset serves the head, the chunk-size lines and the trailers in turn, so each resets
 * it when it completes. The connection's end goes to put_eof, which decides whether the answer was
 * whole.
 */
#include "http/answer_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/beast/http/error.hpp>

#include "http/field_syntax.hpp"
#include "http/headers.hpp"
#include "util/byte_words.hpp"

namespace tc::http {
namespace {
using boost::beast::http::error;

constexpr std::string_view kCrlf = "\r\n";

bool digit(char c) { return c >= '0' && c <= '9'; }

// 1*DIGIT (no sign), without overflow.
std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: an empty string or an overflow sets ec, while "12x" parses as 12 and
  // shows only in ptr stopping short of the end.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first byte from p that no field value holds (a control byte other than HTAB, or DEL),
// eight at a time.
const char* valueEnd(const char* p, const char* end) {
  while (end - p >= 8) {
    const std::uint64_t x = words::load(p);
    const std::uint64_t flags = words::below(x, 0x20) | words::equal(x, 0x7f);
    if (flags == 0) {
      p += 8;
      continue;
    }
    p += words::firstFlagged(flags);
    // HTAB is below 0x20 and so gets flagged too, but it is allowed in a value: step over it and
    // load the next word from the byte behind it.
    if (*p != '\t') return p;
    ++p;
  }
  while (p < end && fieldValueChar(*p)) ++p;
  return p;
}

// A blank line ends the section, at its start or after a field line, in the bytes from
// `from` on (less the three before, where one may have begun).
bool sectionEnds(std::string_view in, std::size_t from) {
  // Trailers without any field are just this CRLF, with no field line before it for the four-byte
  // search below to match.
  if (in.starts_with(kCrlf)) return true;
  for (std::size_t i = from > 3 ? from - 3 : 0; i + 4 <= in.size(); ++i) {
    const void* nl = std::memchr(in.data() + i + 3, '\n', in.size() - i - 3);
    if (!nl) return false;
    // Jumps to where CR LF CR LF would have to start for this LF to be its last byte. The search
    // began at i + 3, so the subtraction can't go below zero.
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - in.data()) - 3;
    if (in.compare(i, 3, "\r\n\r") == 0) return true;
  }
  return false;
}
}  // namespace

bool AnswerParser::keep_alive() const {
  // A body that ran to the end of the connection leaves nothing to reuse, whatever Connection
  // said. Otherwise HTTP/1.1 persists unless told to close, and HTTP/1.0 closes unless told to
  // keep alive.
  if (toEof_) return false;
  return framing_.http11 ? !framing_.close : framing_.keepAlive;
}

std::size_t AnswerParser::put(asio::const_buffer in, error_code& ec) {
  ec = {};
  const std::string_view bytes(static_cast<const char*>(in.data()), in.size());
  if (!bytes.empty()) gotSome_ = true;
  // The head is a step of its own: body bytes behind it in the same buffer stay untaken until the
  // next call.
  if (state_ == State::head) return parseHead(bytes, ec);
  std::size_t used = 0;
  // Ends only on done or an error, so every branch has to take bytes, change the state or set ec.
  while (state_ != State::done && !ec) {
    const std::string_view rest = bytes.substr(used);
    switch (state_) {
      case State::sized:
      case State::chunkData:
      case State::toEof:
        if (rest.empty()) ec = error::need_more;
        else used += takeBody(rest, ec);
        break;
      case State::chunkSize:
        used += parseChunkSize(rest, ec);
        break;
      case State::chunkEnd:
        if (rest.size() < 2) {
          ec = error::need_more;
        } else if (rest.starts_with(kCrlf)) {
          used += 2;
          state_ = State::chunkSize;
        } else {
          ec = error::bad_chunk;
        }
        break;
      case State::trailers:
        used += parseTrailers(rest, ec);
        break;
      case State::head:
      case State::done:
        break;
    }
  }
  // Bytes taken are a step made: the caller comes back with more.
  if (ec == error::need_more && used > 0) ec = {};
  return used;
}

void AnswerParser::put_eof(error_code& ec) {
  ec = {};
  // Only a body without length or chunks is completed by the end of the connection; in any other
  // unfinished state the answer was cut off.
  if (state_ == State::toEof) state_ = State::done;
  else if (state_ != State::done) ec = error::partial_message;
}

std::size_t AnswerParser::parseSection(std::string_view in, bool trailers, error_code& ec) {
  const std::string_view window = in.substr(0, std::min(in.size(), headLimit_));
  // A section cut short is parsed again only once its end has come, so a slow sender costs
  // one pass over each byte, not one per arrival.
  if (scanned_ == 0 || sectionEnds(window, scanned_)) {
    // For trailers this is the count of the head's fields, so a rollback drops the partial
    // trailers and keeps the head.
    const std::size_t firstField = fields_.size();
    std::size_t used = trailers ? 0 : parseStatusLine(window, ec);
    if (!ec) used += parseFieldLines(window.substr(used), trailers, ec);
    if (!ec) {
      scanned_ = 0;
      return used;
    }
    if (ec != error::need_more) return 0;
    // The next attempt starts again from the first byte, so what this one gathered must go.
    // Otherwise fields would appear twice, and a "Transfer-Encoding: chunked" read again would be
    // refused as a second chunked. Trailers don't touch the framing, which therefore stays.
    fields_.truncate(firstField);
    if (!trailers) framing_ = {};
  }
  return waitForMore(in.size(), error::header_limit, ec);
}

std::size_t AnswerParser::waitForMore(std::size_t have, error_code overLimit, error_code& ec) {
  // Having the limit's worth of bytes without an end is final, since the end is looked for only
  // within the limit. Returning 0 leaves the bytes with the caller.
  ec = have >= headLimit_ ? overLimit : error_code(error::need_more);
  scanned_ = have;
  return 0;
}

std::size_t AnswerParser::parseHead(std::string_view in, error_code& ec) {
  const std::size_t end = parseSection(in, false, ec);
  if (end == 0) return 0;
  // Trailers are appended to the same list later; this count marks where the head's fields stop.
  headFields_ = fields_.size();
  if (headRequest_ || status_ < 200 || status_ == 204 || status_ == 304) {
    state_ = State::done;  // no body, whatever the framing fields say
  } else if (framing_.length) {
    left_ = *framing_.length;
    // A length of 0 must finish here, as the sized state would ask for more bytes that aren't due.
    state_ = left_ > 0 ? State::sized : State::done;
  } else if (framing_.chunked) {
    state_ = State::chunkSize;
  } else {
    state_ = State::toEof;
    toEof_ = true;
  }
  return end;
}

// HTTP-version SP 3DIGIT [ SP reason-phrase ] CRLF
std::size_t AnswerParser::parseStatusLine(std::string_view in, error_code& ec) {
  const void* nl = std::memchr(in.data(), '\n', in.size());
  if (!nl) {
    ec = error::need_more;
    return 0;
  }
  const std::string_view line(in.data(), static_cast<std::size_t>(static_cast<const char*>(nl) - in.data()) + 1);
  // The shortest line is "HTTP/1.1 200" with CR LF, 14 bytes, so the fixed positions up to
  // line[12] can be read without further checks.
  if (line.size() < 14 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ') {
    ec = error::bad_version;
    return 0;
  }
  framing_.http11 = line[7] == '1';
  if (!digit(line[9]) || !digit(line[10]) || !digit(line[11]) || line[9] == '0') {
    ec = error::bad_status;
    return 0;
  }
  status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // The reason may be missing along with its space. Then the CR must stand at position 12, so
  // "HTTP/1.1 2000" fails below: its CR is at 13.
  const char* end = line[12] == ' ' ? valueEnd(line.data() + 13, line.data() + line.size()) : line.data() + 12;
  if (end != line.data() + line.size() - 2 || end[0] != '\r') {
    ec = error::bad_reason;
    return 0;
  }
  return line.size();
}

// *( field-name ":" OWS field-value OWS CRLF ) CRLF, field by field: need_more when the bytes
// end first.
std::size_t AnswerParser::parseFieldLines(std::string_view in, bool trailers, error_code& ec) {
  const char* const begin = in.data();
  const char* const end = begin + in.size();
  const char* p = begin;
  while (true) {
    // One byte can't settle whether a blank line or a field follows, so wait for two.
    if (end - p < 2) break;
    if (p[0] == '\r') {
      if (p[1] != '\n') {
        ec = error::bad_line_ending;
        return 0;
      }
      return static_cast<std::size_t>(p + 2 - begin);
    }
    const char* const name = p;
    while (p < end && isTokenChar(*p)) ++p;
    if (p == end) break;
    // A blank between name and colon is refused as well, since it is no token character.
    if (p == name || *p != ':') {
      ec = error::bad_field;  // also a folded line, which starts with a blank
      return 0;
    }
    const std::string_view fieldName(name, static_cast<std::size_t>(p - name));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* const value = p;
    p = valueEnd(p, end);
    // The value may go on in the next bytes, or its CR may have come without the LF.
    if (end - p < 2) break;
    if (p[0] != '\r' || p[1] != '\n') {
      ec = error::bad_value;
      return 0;
    }
    const char* last = p;
    while (last > value && (last[-1] == ' ' || last[-1] == '\t')) --last;
    const std::string_view fieldValue(value, static_cast<std::size_t>(last - value));
    fields_.add(fieldName, fieldValue);
    if (!trailers) {
      // Trailer fields are kept but can't alter framing or persistence, which were settled by the
      // head.
      frameField(fieldName, fieldValue, ec);
      if (ec) return 0;
    }
    p += 2;
  }
  ec = error::need_more;
  return 0;
}

void AnswerParser::frameField(std::string_view name, std::string_view value, error_code& ec) {
  // The name's length picks the one or two candidates, so most fields cost no string comparison.
  switch (name.size()) {
    case 14:
      if (!iequals(name, "Content-Length")) return;
      // Length and transfer coding exclude each other; the mirrored test under Transfer-Encoding
      // catches the opposite order.
      if (framing_.transferEncoding) {
        ec = error::bad_content_length;
        return;
      }
      // A list of one value repeated is the same length; anything else is no length.
      do {
        const std::size_t comma = value.find(',');
        const auto v = decimal(trimOws(value.substr(0, comma)));
        if (!v) {
          ec = error::bad_content_length;
          return;
        }
        // framing_.length outlives the call, so repeated fields are compared like list items: "5,
        // 5" gives 5, "5, 6" is refused.
        if (framing_.length && *framing_.length != *v) {
          ec = error::multiple_content_length;
          return;
        }
        framing_.length = v;
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        // Text ending in a comma, as in "5,", would otherwise leave the loop as a valid 5.
        if (comma != std::string_view::npos && value.empty()) {
          ec = error::bad_content_length;
          return;
        }
      } while (!value.empty());
      return;
    case 17: {
      if (!iequals(name, "Transfer-Encoding")) return;
      if (framing_.length) {
        ec = error::bad_transfer_encoding;
        return;
      }
      framing_.transferEncoding = true;
      // The fields make one list of codings (a token, then any parameters): chunked is
      // framing only as the last, and only once. A coding that is no token is refused rather
      // than guessed at.
      const bool bad = anyListElement(value, [&](std::string_view part) {
        const std::string_view name = trimOws(part.substr(0, part.find(';')));
        if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return true;
        const bool isChunked = iequals(name, "chunked");
        // A size difference means chunked came with a parameter, which is refused.
        if (isChunked && (framing_.chunkedSeen || name.size() != part.size())) return true;
        framing_.chunkedSeen = framing_.chunkedSeen || isChunked;
        // Overwritten by each coding, so the last one decides: "gzip, chunked" is chunked, while
        // "chunked, gzip" is not and its body runs to the end of the connection.
        framing_.chunked = isChunked;
        return false;
      });
      if (bad) ec = error::bad_transfer_encoding;
      return;
    }
    case 10:
    case 16:
      if (!iequals(name, "Connection") && !iequals(name, "Proxy-Connection")) return;
      anyListElement(value, [&](std::string_view part) {
        if (iequals(part, "close")) framing_.close = true;
        else if (iequals(part, "keep-alive")) framing_.keepAlive = true;
        return false;
      });
      return;
    default:
      return;
  }
}

std::size_t AnswerParser::takeBody(std::string_view in, error_code& ec) {
  if (state_ == State::toEof) return room_.take(in, ec);
  // The cap keeps bytes past this body or chunk untaken; they belong to the chunk's CRLF or to
  // whatever follows.
  const std::size_t n = room_.take(in.substr(0, std::min<std::uint64_t>(left_, in.size())), ec);
  left_ -= n;
  if (left_ == 0) state_ = state_ == State::sized ? State::done : State::chunkEnd;
  return n;
}

// chunk-size [ chunk-ext ] CRLF
std::size_t AnswerParser::parseChunkSize(std::string_view in, error_code& ec) {
  const std::size_t limit = std::min(in.size(), headLimit_);
  const void* nl =
      scanned_ < limit ? std::memchr(in.data() + scanned_, '\n', limit - scanned_) : nullptr;
  if (!nl) return waitForMore(in.size(), error::bad_chunk, ec);
  scanned_ = 0;
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - in.data());
  if (end == 0 || in[end - 1] != '\r') {
    ec = error::bad_chunk;
    return 0;
  }
  const std::string_view line = in.substr(0, end - 1);
  // 1*HEXDIG, without overflow; the extensions follow.
  std::uint64_t size = 0;
  // For "1a;x=y" this reads 26 and stops at the semicolon, leaving ";x=y" for the extension check.
  // An unsigned read takes no sign, and base 16 takes no "0x" prefix.
  const auto [digitsEnd, err] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  if (err != std::errc()) {
    ec = error::bad_chunk;
    return 0;
  }
  if (!validChunkExtensions(line.substr(static_cast<std::size_t>(digitsEnd - line.data())))) {
    ec = error::bad_chunk_extension;
    return 0;
  }
  left_ = size;
  // The chunk of size 0 carries no data and no CRLF of its own; the trailer section follows
  // directly.
  state_ = size > 0 ? State::chunkData : State::trailers;
  return end + 1;
}

std::size_t AnswerParser::parseTrailers(std::string_view in, error_code& ec) {
  const std::size_t end = parseSection(in, true, ec);
  // Even an empty trailer section takes the two bytes of its blank line, so 0 can only mean
  // waiting or an error.
  if (end > 0) state_ = State::done;
  return end;
}

}  // namespace tc::http
