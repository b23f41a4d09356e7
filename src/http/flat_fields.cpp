/*
 * Stores header fields back to back in one string and copies body bytes into a caller's buffer.
 * Fields are read as views into that string, so a later add may invalidate them.
 */
#include "http/flat_fields.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

#include "http/headers.hpp"

namespace tc::http {

void FlatFields::add(std::string_view name, std::string_view value) {
  // The header limit (far below 4 GiB) bounds the text, so the positions fit.
  spans_.push_back({static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()),
                    static_cast<std::uint32_t>(value.size())});
  text_.append(name).append(value);
}

FlatFields::Field FlatFields::operator[](std::size_t i) const {
  const Span& s = spans_[i];
  const char* at = text_.data() + s.at;
  // After add("Host", "a") on an empty object the text is "Hosta" and the span 0, 4, 1, so the
  // value starts at 4.
  return {{at, s.nameSize}, {at + s.nameSize, s.valueSize}};
}

std::optional<std::string_view> FlatFields::find(std::string_view name, std::size_t from,
                                                 std::size_t to) const {
  for (std::size_t i = from; i < to; ++i) {
    const Field f = (*this)[i];
    if (iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::size_t BodyRoom::take(std::string_view body, error_code& ec) {
  const std::size_t n = std::min(body.size(), room_.size() - filled_);
  if (n > 0) std::memcpy(static_cast<char*>(room_.data()) + filled_, body.data(), n);
  filled_ += n;
  // With 10 bytes of room, 8 filled and a body of 5, 2 are taken and 3 are left over.
  if (n < body.size()) ec = boost::beast::http::error::need_buffer;
  return n;
}

}  // namespace tc::http
