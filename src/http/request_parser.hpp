#pragma once
// The parser for a client's HTTP/1.x request head and body. Beast's basic_parser keeps the
// framing rules (request line, Content-Length, chunked, limits); the request line and fields
// go flat into the connection's FlatFields, and body bytes straight into the reader's buffer.
#include <cstddef>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/flat_fields.hpp"

namespace tc::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using Field = FlatFields::Field;
  // Says whether a chunk header's extensions may pass.
  using ExtensionCheck = bool (*)(std::string_view extensions);

  // Starts the fields' text afresh; it must outlive the parser.
  RequestParser(FlatFields& fields, ExtensionCheck checkExtensions)
      : fields_(fields), checkExtensions_(checkExtensions) {
    fields_.clear();
  }

  std::string_view method() const { return fields_[0].name; }
  std::string_view target() const { return fields_[0].value; }
  int version() const { return version_; }  // 11 for HTTP/1.1
  // The head's fields come first; a chunked body's trailer fields follow them.
  std::size_t headFields() const { return headFields_; }
  std::size_t fieldCount() const { return fields_.size() - 1; }
  Field field(std::size_t i) const { return fields_[i + 1]; }

  // Where the next body bytes go; bodyBytes() says how many arrived there.
  void bodyInto(asio::mutable_buffer room) { room_.set(room); }
  std::size_t bodyBytes() const { return room_.filled(); }

 private:
  using View = boost::beast::string_view;
  // The request line is kept as the first pair: (method, target).
  void on_request_impl(boost::beast::http::verb, View method, View target, int version,
                       error_code&) override {
    fields_.add(method, target);
    version_ = version;
  }
  void on_response_impl(int, View, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, View name, View value, error_code&) override {
    fields_.add(name, value);
  }
  void on_header_impl(error_code&) override { headFields_ = fieldCount(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(View body, error_code& ec) override { return room_.take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, View extensions, error_code& ec) override {
    if (!checkExtensions_(extensions)) ec = boost::beast::http::error::bad_chunk_extension;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, View body, error_code& ec) override {
    return room_.take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  FlatFields& fields_;
  ExtensionCheck checkExtensions_;
  int version_ = 11;
  std::size_t headFields_ = 0;
  BodyRoom room_;
};

}  // namespace tc::http
