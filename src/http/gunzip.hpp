#pragma once
#include <zlib.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace tc::http {

// Streaming gzip decoder for upstream answers. Output comes in steps of at most maxStep
// bytes, so a small compressed piece that inflates a thousandfold never lands in memory at
// once: the caller passes each step on (or stops) before asking for the next.
class Gunzip {
 public:
  static constexpr std::size_t maxStep = 64 * 1024;

  // One piece of decoded output; data stays valid until the next call to next().
  struct Step {
    std::string_view data;
    bool ok = true;  // false: corrupt input, nothing more will come
  };

  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Hands over the next compressed bytes; they must stay valid until pending() is false, and
  // the previous ones must have been drained.
  void feed(std::string_view in);
  // True while the fed input may yield more output.
  bool pending() const { return pending_; }
  // Decodes the next step of the fed input.
  Step next();
  bool finished() const { return finished_; }

 private:
  z_stream z_{};
  std::unique_ptr<char[]> out_;
  bool ok_ = false;
  bool pending_ = false;
  bool finished_ = false;
};

}  // namespace tc::http
