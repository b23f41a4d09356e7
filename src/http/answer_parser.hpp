#pragma once
// The parser for an upstream's HTTP/1.x answer: status line, fields, and the body as its
// framing gives it (none, Content-Length, chunked with trailers, or up to the close). The
// fields go flat into the connection's FlatFields and body bytes straight into the relay's
// buffer.
//
// Strict where a lenient reading would let two parsers disagree on where the answer ends:
// lines end in CRLF, no obs-fold, no control bytes, one agreed Content-Length and never one
// beside chunked. Errors are Beast's HTTP error codes, as the request side reports them.
//
// It takes bytes as Beast's parsers do (put, put_eof), so the same read loops drive it: the
// head is parsed once it is all buffered, in one step; the body then goes as far as the bytes
// and the buffer reach.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/flat_fields.hpp"
#include "util/asio.hpp"

namespace tc::http {

class AnswerParser {
 public:
  using Field = FlatFields::Field;
  static constexpr std::size_t kDefaultHeadLimit = 64 * 1024;

  // Starts the fields' text afresh; it must outlive the parser. `headRequest`: the answer to
  // a HEAD carries no body whatever its framing fields say. headLimit bounds the head, a
  // chunk's size line and the trailers alike.
  explicit AnswerParser(FlatFields& fields, bool headRequest = false,
                        std::size_t headLimit = kDefaultHeadLimit)
      : fields_(fields), headLimit_(headLimit), headRequest_(headRequest) {
    fields_.clear();
  }

  // Takes what it can of `in` and says how much: need_more when the bytes make no step,
  // need_buffer when the body buffer filled before they ran out.
  std::size_t put(asio::const_buffer in, error_code& ec);
  // The upstream closed: the end of a close-delimited body, else partial_message.
  void put_eof(error_code& ec);

  bool got_some() const { return gotSome_; }
  bool is_header_done() const { return state_ != State::head; }
  bool is_done() const { return state_ == State::done; }
  // The connection may carry another exchange after this answer.
  bool keep_alive() const;

  int status() const { return status_; }
  // The head's fields come first; a chunked body's trailer fields follow them.
  std::size_t headFields() const { return headFields_; }
  std::size_t fieldCount() const { return fields_.size(); }
  Field field(std::size_t i) const { return fields_[i]; }
  // The first head field of that name.
  std::optional<std::string_view> find(std::string_view name) const {
    return fields_.find(name, 0, headFields_);
  }

  // Where the next body bytes go; bodyBytes() says how many arrived there.
  void bodyInto(asio::mutable_buffer room) { room_.set(room); }
  std::size_t bodyBytes() const { return room_.filled(); }

 private:
  enum class State : std::uint8_t { head, sized, chunkSize, chunkData, chunkEnd, trailers, toEof, done };

  // Each step takes from the front of `in` and says how much; ec need_more when it cannot.
  std::size_t parseHead(std::string_view in, error_code& ec);
  std::size_t parseChunkSize(std::string_view in, error_code& ec);
  std::size_t parseTrailers(std::string_view in, error_code& ec);
  std::size_t takeBody(std::string_view in, error_code& ec);
  // A head (status line and fields) or a trailer section, up to and with its blank line.
  std::size_t parseSection(std::string_view in, bool trailers, error_code& ec);
  std::size_t parseStatusLine(std::string_view in, error_code& ec);
  std::size_t parseFieldLines(std::string_view in, bool trailers, error_code& ec);
  void frameField(std::string_view name, std::string_view value, error_code& ec);
  // Nothing taken: more bytes may complete the step, unless `have` fills the bounded room.
  std::size_t waitForMore(std::size_t have, error_code overLimit, error_code& ec);

  // What the head's fields say of the framing and of the connection.
  struct Framing {
    std::optional<std::uint64_t> length;
    bool http11 = false;
    bool transferEncoding = false;
    bool chunked = false;  // chunked is the last coding so far
    bool chunkedSeen = false;
    bool close = false;
    bool keepAlive = false;
  };

  FlatFields& fields_;
  BodyRoom room_;
  Framing framing_;
  std::uint64_t left_ = 0;  // of the Content-Length body or of the current chunk
  std::size_t headLimit_;
  std::size_t scanned_ = 0;  // bytes of an unfinished section or line already searched
  std::size_t headFields_ = 0;
  int status_ = 0;
  State state_ = State::head;
  bool headRequest_;
  bool gotSome_ = false;
  bool toEof_ = false;  // the body ends with the connection
};

}  // namespace tc::http
