#pragma once
// An idle HTTP/2 connection need not keep nghttp2's session (some 6 KiB, most of it the HPACK
// tables and the session struct): once the client's header table is empty, what the protocol
// carries across an idle spell is a handful of numbers. SessionImage keeps them, and brings a
// new session to the same point by letting it read, as the client's, the frames that would
// have led there. FrameEdge says whether the client's bytes stopped between frames: nghttp2
// takes any cut, but a session can only be let go of at a frame's edge.
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace tc::http {

class FrameEdge {
 public:
  void feed(const std::uint8_t* data, std::size_t n) noexcept;
  bool atEdge() const noexcept { return skip_ == 0 && got_ == 0; }

 private:
  std::size_t skip_ = 24;  // the client's preface first, then each frame's payload
  std::array<std::uint8_t, 3> length_{};
  std::uint8_t got_ = 0;  // bytes of the current frame's 9-byte head seen
};

class SessionImage {
 public:
  // What `session` (a server session without streams, nothing to send, every SETTINGS of ours
  // acknowledged) must pass on; false when it cannot: a client's connection window below the
  // initial one by more than one stream's window can carry.
  bool take(nghttp2_session* session) noexcept;
  // Brings `fresh`, a new server session whose own SETTINGS and window update were sent
  // (and may be dropped), to the state taken. It reads the client's preface, its settings,
  // the acknowledgement of ours, the window the client gave, and the last stream it opened.
  // That stream is reset, or, where the client's window is below the initial one, answered
  // with as many bytes as the window lacks. The caller drops every frame the session makes
  // in answer, all of them (the answer runs to some 64 KiB), before it reads the client's
  // bytes. The session's callbacks see that stream: they must ignore what comes while this
  // runs. False when nghttp2 refused.
  bool restore(nghttp2_session* fresh) noexcept;

 private:
  static constexpr std::array<nghttp2_settings_id, 8> kSettings{
      NGHTTP2_SETTINGS_HEADER_TABLE_SIZE,       NGHTTP2_SETTINGS_ENABLE_PUSH,
      NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS,  NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
      NGHTTP2_SETTINGS_MAX_FRAME_SIZE,          NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
      NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES};
  std::uint32_t setting(nghttp2_settings_id id) const noexcept;

  std::array<std::uint32_t, kSettings.size()> settings_{};  // the client's, by kSettings
  // The client's connection window against the initial 65,535: above it, or below it.
  std::uint32_t windowAbove_ = 0;
  std::uint32_t windowBelow_ = 0;
  std::uint32_t owed_ = 0;  // what restore's answer has still to give its data source
  std::int32_t lastStream_ = 0;
};

}  // namespace tc::http
