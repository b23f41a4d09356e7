#include "http/h2_session_image.hpp"

#include <algorithm>
#include <cstring>

namespace tc::http {

void FrameEdge::feed(const std::uint8_t* data, std::size_t n) noexcept {
  while (n > 0) {
    if (skip_ > 0) {
      const std::size_t k = std::min(skip_, n);
      skip_ -= k;
      data += k;
      n -= k;
      continue;
    }
    if (got_ < length_.size()) length_[got_] = *data;
    ++data;
    --n;
    if (++got_ == 9) {
      skip_ = (std::size_t{length_[0]} << 16) | (std::size_t{length_[1]} << 8) | length_[2];
      got_ = 0;
    }
  }
}

namespace {

constexpr std::int32_t kInitialWindow = 65535;

// Frames written into a fixed buffer; the image's are a little over a hundred bytes.
class FrameWriter {
 public:
  void bytes(const void* p, std::size_t n) {
    std::memcpy(buf_.data() + size_, p, n);
    size_ += n;
  }
  void u8(std::uint8_t v) { bytes(&v, 1); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8)), u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16)), u16(static_cast<std::uint16_t>(v));
  }
  // A frame's head; where it starts is returned, for endFrame.
  std::size_t head(std::size_t length, std::uint8_t type, std::uint8_t flags, std::int32_t stream) {
    const std::size_t at = size_;
    u8(static_cast<std::uint8_t>(length >> 16));
    u16(static_cast<std::uint16_t>(length));
    u8(type);
    u8(flags);
    u32(static_cast<std::uint32_t>(stream));
    return at;
  }
  // Sets the length of the frame whose head is at `at` to what was written after it.
  void endFrame(std::size_t at) {
    const std::size_t length = size_ - at - 9;
    buf_[at] = static_cast<std::uint8_t>(length >> 16);
    buf_[at + 1] = static_cast<std::uint8_t>(length >> 8);
    buf_[at + 2] = static_cast<std::uint8_t>(length);
  }
  const std::uint8_t* data() const { return buf_.data(); }
  std::size_t size() const { return size_; }

 private:
  std::array<std::uint8_t, 256> buf_{};
  std::size_t size_ = 0;
};

}  // namespace

std::uint32_t SessionImage::setting(nghttp2_settings_id id) const noexcept {
  const auto* at = std::find(kSettings.begin(), kSettings.end(), id);
  return settings_[static_cast<std::size_t>(at - kSettings.begin())];
}

bool SessionImage::take(nghttp2_session* session) noexcept {
  const std::int32_t window = nghttp2_session_get_remote_window_size(session);
  lastStream_ = nghttp2_session_get_last_proc_stream_id(session);
  for (std::size_t i = 0; i < kSettings.size(); ++i)
    settings_[i] = nghttp2_session_get_remote_settings(session, kSettings[i]);
  windowAbove_ = static_cast<std::uint32_t>(std::max(window - kInitialWindow, 0));
  windowBelow_ = static_cast<std::uint32_t>(std::max(kInitialWindow - window, 0));
  // A window below the initial one can only be spent again: DATA on the last stream, which
  // the client's stream window must let through in one go.
  return windowBelow_ == 0 ||
         (lastStream_ > 0 && windowBelow_ <= setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE));
}

bool SessionImage::restore(nghttp2_session* fresh) noexcept {
  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  FrameWriter w;
  w.bytes(kPreface, sizeof kPreface - 1);
  // The client's settings: those a new session does not already assume.
  const std::size_t settings = w.head(0, NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0);
  for (std::size_t i = 0; i < kSettings.size(); ++i) {
    if (settings_[i] == nghttp2_session_get_remote_settings(fresh, kSettings[i])) continue;
    w.u16(static_cast<std::uint16_t>(kSettings[i]));
    w.u32(settings_[i]);
  }
  w.endFrame(settings);
  w.head(0, NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0);
  if (windowAbove_ > 0) {
    w.head(4, NGHTTP2_WINDOW_UPDATE, NGHTTP2_FLAG_NONE, 0);
    w.u32(windowAbove_);
  }
  if (lastStream_ > 0) {
    // GET https://x/ from the static table, :authority without indexing: the header table
    // stays empty, as the client's is.
    static constexpr std::uint8_t kBlock[] = {0x82, 0x87, 0x84, 0x01, 0x01, 'x'};
    w.head(sizeof kBlock, NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
           lastStream_);
    w.bytes(kBlock, sizeof kBlock);
  }
  const ssize_t n = nghttp2_session_mem_recv(fresh, w.data(), w.size());
  if (n != static_cast<ssize_t>(w.size())) return false;
  if (lastStream_ == 0) return true;
  if (windowBelow_ == 0)
    return nghttp2_submit_rst_stream(fresh, NGHTTP2_FLAG_NONE, lastStream_, NGHTTP2_NO_ERROR) == 0;
  // ":status: 200" is in the static table: the answer's head adds nothing to our encoder's
  // table, which the client never sees.
  static constexpr char kStatus[] = ":status", k200[] = "200";
  nghttp2_nv head{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus)),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(k200)), sizeof kStatus - 1,
                  sizeof k200 - 1, NGHTTP2_NV_FLAG_NONE};
  owed_ = windowBelow_;
  nghttp2_data_provider provider{};
  provider.source.ptr = &owed_;
  provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
    auto& owed = *static_cast<std::uint32_t*>(src->ptr);
    const std::size_t k = std::min<std::size_t>(length, owed);
    std::memset(buf, 0, k);
    owed -= static_cast<std::uint32_t>(k);
    if (owed == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(k);
  };
  return nghttp2_submit_response(fresh, lastStream_, &head, 1, &provider) == 0;
}

}  // namespace tc::http
