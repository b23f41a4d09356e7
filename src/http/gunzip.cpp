#include "http/gunzip.hpp"

namespace tc::http {

Gunzip::Gunzip() : out_(std::make_unique_for_overwrite<char[]>(maxStep)) {
  ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
}

Gunzip::~Gunzip() {
  if (ok_) inflateEnd(&z_);
}

void Gunzip::feed(std::string_view in) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  // Bytes after the end of the stream are ignored.
  pending_ = !in.empty() && !finished_;
}

Gunzip::Step Gunzip::next() {
  if (!pending_) return {};
  if (!ok_) {
    pending_ = false;
    return {{}, false};
  }
  z_.next_out = reinterpret_cast<Bytef*>(out_.get());
  z_.avail_out = static_cast<uInt>(maxStep);
  const int rc = inflate(&z_, Z_NO_FLUSH);
  const std::string_view data(out_.get(), maxStep - z_.avail_out);
  if (rc == Z_STREAM_END) {
    finished_ = true;
    pending_ = false;
    return {data, true};
  }
  if (rc != Z_OK && rc != Z_BUF_ERROR) {
    pending_ = false;
    return {{}, false};
  }
  // A full step may leave output inside the decoder even with no input left.
  pending_ = z_.avail_in > 0 || z_.avail_out == 0;
  return {data, true};
}

}  // namespace tc::http
