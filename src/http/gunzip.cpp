#include "http/gunzip.hpp"

namespace tc::http {

Gunzip::Gunzip() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }

Gunzip::~Gunzip() {
  if (ok_) inflateEnd(&z_);
}

bool Gunzip::feed(std::string_view in, std::string& out) {
  if (!ok_) return false;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  char buf[32 * 1024];
  // inflate consumes all input unless the output fills, so go on while it does.
  do {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z_.avail_out);
    if (rc == Z_STREAM_END) {
      finished_ = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
  } while (z_.avail_out == 0);
  return true;
}

}  // namespace tc::http
