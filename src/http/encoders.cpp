#include "http/encoders.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <climits>
#include <optional>
#include <vector>

namespace tc::http {
namespace {

// Levels for compressing on the fly: most of the gain for a fraction of the top levels' CPU.
constexpr int kGzipLevel = 3;
constexpr int kBrotliQuality = 5;
constexpr int kBrotliWindowBits = 18;  // 256 KiB window: bounded memory per answer
constexpr int kZstdLevel = 3;
constexpr int kZstdWindowLog = 19;  // 512 KiB window, for the same reason

// A qvalue in thousandths: "0" ["." up to 3 digits] or "1" ["." up to 3 zeros].
std::optional<int> parseQValue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  int thousandths = 0;
  if (v.size() > 1) {
    if (v[1] != '.' || v.size() > 5) return std::nullopt;
    int scale = 100;
    for (char c : v.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

// One list element: the coding and its q-value; nullopt when the element is malformed.
struct Offer {
  std::string_view coding;
  int q = 1000;
};

std::optional<Offer> parseOffer(std::string_view element) {
  Offer offer;
  std::size_t semi = element.find(';');
  offer.coding = trimOws(element.substr(0, semi));
  while (semi != std::string_view::npos) {
    std::string_view rest = element.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = trimOws(rest.substr(0, semi));
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    if (!iequals(trimOws(param.substr(0, eq)), "q")) continue;
    auto q = parseQValue(trimOws(param.substr(eq + 1)));
    if (!q) return std::nullopt;
    offer.q = *q;
  }
  return offer;
}

// Server preference among equal q-values, best first.
constexpr std::array kPreference = {ContentCoding::Zstd, ContentCoding::Brotli,
                                    ContentCoding::Gzip};

// Output buffer and the common step endings of every codec.
class CodecBase : public Encoder {
 protected:
  char* buffer() { return out_.get(); }
  Step produced(std::size_t n, bool done) {
    if (done) pending_ = false;
    return {std::string_view(out_.get(), n), true};
  }
  Step failed() {
    pending_ = false;
    return {{}, false};
  }

 private:
  std::unique_ptr<char[]> out_ = std::make_unique_for_overwrite<char[]>(maxStep);
};

class GzipEncoder final : public CodecBase {
 public:
  GzipEncoder() {
    ok_ = deflateInit2(&z_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipEncoder() override {
    if (ok_) deflateEnd(&z_);
  }
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;
  bool ok() const { return ok_; }
  static constexpr ContentCoding kCoding = ContentCoding::Gzip;
  ContentCoding coding() const override { return kCoding; }
  bool reset() override { return deflateReset(&z_) == Z_OK; }

  void feed(std::string_view in, End end) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    flush_ = end == End::Finish ? Z_FINISH : end == End::Flush ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    pending_ = true;
  }

  Step next() override {
    z_.next_out = reinterpret_cast<Bytef*>(buffer());
    z_.avail_out = maxStep;
    const int rc = deflate(&z_, flush_);
    const std::size_t n = maxStep - z_.avail_out;
    if (rc == Z_STREAM_END) return produced(n, true);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return failed();
    // Done once the input is taken and the output had room to spare.
    return produced(n, flush_ != Z_FINISH && z_.avail_in == 0 && z_.avail_out != 0);
  }

 private:
  z_stream z_{};
  int flush_ = Z_NO_FLUSH;
  bool ok_ = false;
};

class BrotliEncoder final : public CodecBase {
 public:
  BrotliEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) return;
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_QUALITY, kBrotliQuality);
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_LGWIN, kBrotliWindowBits);
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
  }
  bool ok() const { return state_ != nullptr; }
  static constexpr ContentCoding kCoding = ContentCoding::Brotli;
  ContentCoding coding() const override { return kCoding; }
  bool reset() override { return false; }  // the library has no reset

  void feed(std::string_view in, End end) override {
    next_in_ = reinterpret_cast<const std::uint8_t*>(in.data());
    avail_in_ = in.size();
    op_ = end == End::Finish  ? BROTLI_OPERATION_FINISH
          : end == End::Flush ? BROTLI_OPERATION_FLUSH
                              : BROTLI_OPERATION_PROCESS;
    pending_ = true;
  }

  Step next() override {
    std::size_t availOut = maxStep;
    auto* nextOut = reinterpret_cast<std::uint8_t*>(buffer());
    if (!BrotliEncoderCompressStream(state_.get(), op_, &avail_in_, &next_in_, &availOut,
                                     &nextOut, nullptr))
      return failed();
    bool done = avail_in_ == 0 && !BrotliEncoderHasMoreOutput(state_.get()) &&
                (op_ != BROTLI_OPERATION_FINISH || BrotliEncoderIsFinished(state_.get()));
    return produced(maxStep - availOut, done);
  }

 private:
  struct Destroy {
    void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliEncoderState, Destroy> state_;
  const std::uint8_t* next_in_ = nullptr;
  std::size_t avail_in_ = 0;
  BrotliEncoderOperation op_ = BROTLI_OPERATION_PROCESS;
};

class ZstdEncoder final : public CodecBase {
 public:
  ZstdEncoder() : cctx_(ZSTD_createCCtx()) {
    if (!cctx_) return;
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, kZstdLevel);
    ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_windowLog, kZstdWindowLog);
  }
  bool ok() const { return cctx_ != nullptr; }
  static constexpr ContentCoding kCoding = ContentCoding::Zstd;
  ContentCoding coding() const override { return kCoding; }
  bool reset() override {
    return !ZSTD_isError(ZSTD_CCtx_reset(cctx_.get(), ZSTD_reset_session_only));
  }

  void feed(std::string_view in, End end) override {
    in_ = {in.data(), in.size(), 0};
    mode_ = end == End::Finish ? ZSTD_e_end : end == End::Flush ? ZSTD_e_flush : ZSTD_e_continue;
    pending_ = true;
  }

  Step next() override {
    ZSTD_outBuffer out{buffer(), maxStep, 0};
    const std::size_t left = ZSTD_compressStream2(cctx_.get(), &out, &in_, mode_);
    if (ZSTD_isError(left)) return failed();
    // Flush and end are done when nothing is left; continuing, once the input is taken and
    // the output had room to spare.
    const bool done = in_.pos == in_.size && (mode_ == ZSTD_e_continue ? out.pos < out.size : left == 0);
    return produced(out.pos, done);
  }

 private:
  struct Free {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  std::unique_ptr<ZSTD_CCtx, Free> cctx_;
  ZSTD_inBuffer in_{};
  ZSTD_EndDirective mode_ = ZSTD_e_continue;
};

// Idle encoders of this thread, by coding; a few each, so a burst leaves little behind.
constexpr std::size_t kShelfSize = 4;
using Shelf = std::vector<std::unique_ptr<Encoder>>;
Shelf& shelf(ContentCoding coding) {
  thread_local std::array<Shelf, 4> shelves;
  return shelves[static_cast<std::size_t>(coding)];
}

template <class Codec>
EncoderPtr ready() {
  Shelf& idle = shelf(Codec::kCoding);
  if (!idle.empty()) {
    EncoderPtr e(idle.back().release());
    idle.pop_back();
    return e;
  }
  auto codec = std::make_unique<Codec>();
  if (!codec->ok()) return nullptr;
  return EncoderPtr(codec.release());
}

}  // namespace

std::string_view codingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Gzip: return "gzip";
    case ContentCoding::Brotli: return "br";
    case ContentCoding::Zstd: return "zstd";
    case ContentCoding::Identity: break;
  }
  return "identity";
}

ContentCoding negotiateCoding(const Headers& requestHeaders) {
  // q-values in thousandths; -1: not named.
  std::array<int, kPreference.size()> named{-1, -1, -1};
  int wildcard = -1;
  for (std::string_view field : requestHeaders.values("Accept-Encoding")) {
    anyListElement(field, [&](std::string_view element) {
      auto offer = parseOffer(element);
      if (!offer || offer->coding.empty()) return false;
      if (offer->coding == "*") {
        if (wildcard < 0) wildcard = offer->q;
        return false;
      }
      for (std::size_t i = 0; i < kPreference.size(); ++i) {
        const bool match = iequals(offer->coding, codingName(kPreference[i])) ||
                           (kPreference[i] == ContentCoding::Gzip && iequals(offer->coding, "x-gzip"));
        if (match && named[i] < 0) named[i] = offer->q;
      }
      return false;
    });
  }
  ContentCoding best = ContentCoding::Identity;
  int bestQ = 0;
  for (std::size_t i = 0; i < kPreference.size(); ++i) {
    const int q = named[i] >= 0 ? named[i] : wildcard;
    if (q > bestQ) {
      best = kPreference[i];
      bestQ = q;
    }
  }
  return best;
}

bool compressibleType(std::string_view contentType) {
  std::string_view type = trimOws(contentType.substr(0, contentType.find(';')));
  auto startsWith = [&](std::string_view prefix) {
    return type.size() >= prefix.size() && iequals(type.substr(0, prefix.size()), prefix);
  };
  auto endsWith = [&](std::string_view suffix) {
    return type.size() >= suffix.size() && iequals(type.substr(type.size() - suffix.size()), suffix);
  };
  if (startsWith("text/")) return true;
  if (endsWith("+json") || endsWith("+xml")) return true;  // image/svg+xml, application/ld+json, ...
  static constexpr std::string_view kTypes[] = {
      "application/json",       "application/javascript", "application/x-javascript",
      "application/ecmascript", "application/xml",        "application/wasm"};
  for (std::string_view t : kTypes)
    if (iequals(type, t)) return true;
  return false;
}

void RecycleEncoder::operator()(Encoder* e) const {
  std::unique_ptr<Encoder> owned(e);
  Shelf& idle = shelf(e->coding());
  if (idle.size() < kShelfSize && e->reset()) idle.push_back(std::move(owned));
}

EncoderPtr makeEncoder(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Gzip: return ready<GzipEncoder>();
    case ContentCoding::Brotli: return ready<BrotliEncoder>();
    case ContentCoding::Zstd: return ready<ZstdEncoder>();
    case ContentCoding::Identity: break;
  }
  return nullptr;
}

}  // namespace tc::http
