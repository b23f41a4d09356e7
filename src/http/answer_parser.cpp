#include "http/answer_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

#include "http/headers.hpp"

namespace tc::http {

AnswerParser::Field AnswerParser::field(std::size_t i) const {
  const Span& s = spans_[i];
  const char* at = text_.data() + s.at;
  return {{at, s.nameSize}, {at + s.nameSize, s.valueSize}};
}

std::optional<std::string_view> AnswerParser::find(std::string_view name) const {
  for (std::size_t i = 0; i < headFields_; ++i) {
    const Field f = field(i);
    if (iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

void AnswerParser::on_field_impl(boost::beast::http::field, View name, View value, error_code&) {
  // The header limit (far below 4 GiB) bounds the text, so the positions fit.
  spans_.push_back({static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()),
                    static_cast<std::uint32_t>(value.size())});
  text_.insert(text_.end(), name.begin(), name.end());
  text_.insert(text_.end(), value.begin(), value.end());
}

std::size_t AnswerParser::on_body_impl(View body, error_code& ec) {
  const std::size_t n = std::min(body.size(), room_.size() - filled_);
  if (n > 0) std::memcpy(static_cast<char*>(room_.data()) + filled_, body.data(), n);
  filled_ += n;
  // Like Beast's buffer body: a full buffer ends this read, and the rest waits for the next.
  if (n < body.size()) ec = boost::beast::http::error::need_buffer;
  return n;
}

}  // namespace tc::http
