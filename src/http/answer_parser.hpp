#pragma once
// The parser for an upstream's answer. Beast's basic_parser keeps the framing rules (status
// line, Content-Length, chunked, close-delimited, limits); the fields are kept flat in one
// text with their positions instead of a node per field, and body bytes go straight into the
// relay's buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/container/small_vector.hpp>

#include "util/asio.hpp"

namespace tc::http {

class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  int status() const { return status_; }
  // The head's fields come first; a chunked body's trailer fields follow them.
  std::size_t headFields() const { return headFields_; }
  std::size_t fieldCount() const { return spans_.size(); }
  Field field(std::size_t i) const;
  // The first head field of that name.
  std::optional<std::string_view> find(std::string_view name) const;

  // Where the next body bytes go; bodyBytes() says how many arrived there.
  void bodyInto(asio::mutable_buffer room) {
    room_ = room;
    filled_ = 0;
  }
  std::size_t bodyBytes() const { return filled_; }

 private:
  struct Span {
    std::uint32_t at;
    std::uint32_t nameSize;
    std::uint32_t valueSize;
  };

  using View = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, View, View, int, error_code&) override {}
  void on_response_impl(int code, View, int, error_code&) override { status_ = code; }
  void on_field_impl(boost::beast::http::field, View name, View value, error_code&) override;
  void on_header_impl(error_code&) override { headFields_ = spans_.size(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(View body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, View, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, View body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  int status_ = 0;
  std::size_t headFields_ = 0;
  // Sized for a typical answer head, so most answers need no allocation here.
  boost::container::small_vector<char, 1024> text_;
  boost::container::small_vector<Span, 24> spans_;
  asio::mutable_buffer room_;
  std::size_t filled_ = 0;
};

}  // namespace tc::http
