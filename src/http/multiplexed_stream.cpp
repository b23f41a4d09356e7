#include "http/multiplexed_stream.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tc::http {

bool connectionSpecific(std::string_view name) {
  return iequals(name, "Connection") || iequals(name, "Keep-Alive") ||
         iequals(name, "Proxy-Connection") || iequals(name, "Transfer-Encoding") ||
         iequals(name, "Upgrade");
}

std::string lowerName(std::string_view n) {
  std::string s(n);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::int64_t declaredLength(const Headers& fields, std::int64_t otherwise) {
  std::string_view cl = fields.get("Content-Length");
  if (cl.empty()) return otherwise;
  std::int64_t v = -1;
  auto res = std::from_chars(cl.data(), cl.data() + cl.size(), v);
  return res.ec == std::errc() && res.ptr == cl.data() + cl.size() && v >= 0 ? v : otherwise;
}

std::size_t BodyQueue::drop() {
  const std::size_t n = unread();
  std::string().swap(buf_);
  off_ = 0;
  return n;
}

std::size_t BodyQueue::take(asio::mutable_buffer buf) {
  const std::size_t n = std::min(buf.size(), unread());
  std::memcpy(buf.data(), buf_.data() + off_, n);
  off_ += n;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return n;
}

}  // namespace tc::http
