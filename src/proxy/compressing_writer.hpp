#pragma once
#include <memory>
#include <string>

#include "http/encoders.hpp"
#include "http/response_writer.hpp"

namespace tc {

// Compresses an answer on its way to the client with the coding the client accepted. Whether
// it does is decided at writeHeader from the answer itself: never for 1xx, 204, 206, 304, a
// "Content-Range", an answer already encoded or marked "no-transform", a type that is not
// text-like, or a declared length of at most minLength. An answer of unknown length is held
// back until it grows past minLength or ends. Compressed answers lose "Content-Length" and
// "Accept-Ranges", gain "Content-Encoding" and "Vary: Accept-Encoding", and a strong entity
// tag becomes weak. The codec keeps what it needs between writes; a flush pushes everything
// written so far to the client, so streamed answers that flush keep flowing.
//
// finish() must be called once the handler is done: it ends the compressed stream.
class CompressingWriter final : public http::ResponseWriter,
                                public http::Flusher,
                                public http::FileSender {
 public:
  static constexpr std::size_t minLength = 1024;

  CompressingWriter(http::ResponseWriter& inner, http::ContentCoding coding)
      : inner_(inner), coding_(coding) {}

  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override;
  awaitable<http::IoResult> write(std::string_view data) override;
  void abort() override;
  http::Headers& trailers() override { return inner_.trailers(); }

  http::Flusher* flusher() override { return inner_.flusher() ? this : nullptr; }
  // Offered whenever the connection offers one: uncompressed answers keep the zero-copy
  // path, compressed ones read the file and go through the codec.
  http::FileSender* fileSender() override { return inner_.fileSender() ? this : nullptr; }

  awaitable<error_code> flush() override;
  awaitable<http::IoResult> sendFile(int fd, std::uint64_t offset, std::uint64_t count) override;

  awaitable<void> finish();

  bool compressing() const { return state_ == State::Compressing; }

 private:
  enum class State { Undecided, Held, Identity, Compressing };
  enum class Verdict { No, Yes, ByLength };

  Verdict judge(int status);
  void start();
  void release();
  awaitable<http::IoResult> encode(std::string_view data, http::Encoder::End end);
  awaitable<error_code> settle();

  http::ResponseWriter& inner_;
  http::ContentCoding coding_;
  http::EncoderPtr encoder_;
  State state_ = State::Undecided;
  int status_ = 200;
  std::string held_;  // body of an undecided answer, at most minLength bytes
  bool aborted_ = false;
};

}  // namespace tc
