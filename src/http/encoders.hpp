#pragma once
#include <cstddef>
#include <memory>
#include <string_view>

#include "http/headers.hpp"

namespace tc::http {

// The content codings the server compresses answers with.
enum class ContentCoding { Identity, Gzip, Brotli, Zstd };

// The "Content-Encoding" token of a coding.
std::string_view codingName(ContentCoding coding);

// The coding to answer with, from the request's "Accept-Encoding" fields: the highest q-value
// wins ("*" stands for every coding not named; q=0 refuses), ties go to zstd, then br, then
// gzip. Identity when none is acceptable.
ContentCoding negotiateCoding(const Headers& requestHeaders);

// Text-like media types worth compressing: text/*, JSON, JavaScript, XML, SVG, WASM.
bool compressibleType(std::string_view contentType);

// A streaming compressor. Input is fed a piece at a time and output taken in steps of at most
// maxStep bytes, so one large write never sits whole in memory twice.
class Encoder {
 public:
  static constexpr std::size_t maxStep = 32 * 1024;

  // More: the codec keeps what it needs for a better ratio. Flush: everything fed so far
  // becomes decodable output (the stream goes on). Finish: the stream ends.
  enum class End { More, Flush, Finish };

  struct Step {
    std::string_view data;  // valid until the next call to next()
    bool ok = true;         // false: the codec failed, nothing more will come
  };

  virtual ~Encoder() = default;
  virtual ContentCoding coding() const = 0;
  // Makes the codec ready for a new stream; false when it cannot be reused.
  virtual bool reset() = 0;
  // The bytes must stay valid until pending() is false; the previous ones must be drained.
  virtual void feed(std::string_view in, End end) = 0;
  bool pending() const { return pending_; }
  virtual Step next() = 0;

 protected:
  bool pending_ = false;
};

// Hands a finished encoder back to a small per-thread shelf, so the next answer skips setting
// up (and faulting in) a codec's tables and window.
struct RecycleEncoder {
  void operator()(Encoder* e) const;
};
using EncoderPtr = std::unique_ptr<Encoder, RecycleEncoder>;

// Nullptr for Identity or when the codec cannot set up (out of memory).
EncoderPtr makeEncoder(ContentCoding coding);

}  // namespace tc::http
