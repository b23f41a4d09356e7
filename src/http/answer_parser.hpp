#pragma once
// The parser for an upstream's answer. Beast's basic_parser keeps the framing rules (status
// line, Content-Length, chunked, close-delimited, limits); the fields go flat into the
// connection's FlatFields, and body bytes straight into the relay's buffer.
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/flat_fields.hpp"

namespace tc::http {

class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  using Field = FlatFields::Field;

  // Starts the fields' text afresh; it must outlive the parser.
  explicit AnswerParser(FlatFields& fields) : fields_(fields) { fields_.clear(); }

  int status() const { return status_; }
  // The head's fields come first; a chunked body's trailer fields follow them.
  std::size_t headFields() const { return headFields_; }
  std::size_t fieldCount() const { return fields_.size(); }
  Field field(std::size_t i) const { return fields_[i]; }
  // The first head field of that name.
  std::optional<std::string_view> find(std::string_view name) const {
    return fields_.find(name, 0, headFields_);
  }

  // Where the next body bytes go; bodyBytes() says how many arrived there.
  void bodyInto(asio::mutable_buffer room) { room_.set(room); }
  std::size_t bodyBytes() const { return room_.filled(); }

 private:
  using View = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, View, View, int, error_code&) override {}
  void on_response_impl(int code, View, int, error_code&) override { status_ = code; }
  void on_field_impl(boost::beast::http::field, View name, View value, error_code&) override {
    fields_.add(name, value);
  }
  void on_header_impl(error_code&) override { headFields_ = fields_.size(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(View body, error_code& ec) override { return room_.take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, View, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, View body, error_code& ec) override {
    return room_.take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  FlatFields& fields_;
  int status_ = 0;
  std::size_t headFields_ = 0;
  BodyRoom room_;
};

}  // namespace tc::http
