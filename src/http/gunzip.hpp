#pragma once
#include <zlib.h>

#include <string>
#include <string_view>

namespace tc::http {

// Streaming gzip decoder for upstream answers.
class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Appends the decoded form of in to out; false on corrupt input.
  bool feed(std::string_view in, std::string& out);
  bool finished() const { return finished_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool finished_ = false;
};

}  // namespace tc::http
