#pragma once
// Feeds an upstream's answer to AnswerParser as a connection's buffer gets it: `cut` bytes
// arrive at a time, what the parser took leaves the buffer, and the body goes through a buffer
// of `room` bytes. Shared by the parser's tests and its fuzz target.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "http/answer_parser.hpp"

namespace tc::testsupport {

struct FedAnswer {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  error_code ec;  // the refusal, if any; the rest is read only without one
  int status = 0;
  Fields head, trailers;
  std::string body;
  std::string contentType;  // as the parser's lookup by name finds it, or "none"
  bool keepAlive = false;
  bool overran = false;  // the parser claimed more bytes than it had, or overfilled the buffer
  bool operator==(const FedAnswer&) const = default;
};

// `eof`: the upstream closes after the last byte; otherwise it stays open, silent.
inline FedAnswer feedAnswer(std::string_view wire, std::size_t cut, std::size_t room,
                            http::FlatFields& fields, bool headRequest = false, bool eof = false) {
  namespace bhttp = boost::beast::http;
  http::AnswerParser p(fields, headRequest);
  FedAnswer out;
  std::vector<char> buf(room);
  std::string pending;
  while (!p.is_done()) {
    if (pending.empty() || out.ec == bhttp::error::need_more) {
      if (wire.empty()) {
        if (eof) p.put_eof(out.ec);
        break;
      }
      const std::size_t n = std::min(cut, wire.size());
      pending.append(wire.substr(0, n));
      wire.remove_prefix(n);
    }
    p.bodyInto(asio::buffer(buf.data(), buf.size()));
    out.ec = {};
    const std::size_t used = p.put(asio::buffer(pending.data(), pending.size()), out.ec);
    if (used > pending.size() || p.bodyBytes() > room) {
      out.overran = true;
      return out;
    }
    pending.erase(0, used);
    out.body.append(buf.data(), p.bodyBytes());
    if (out.ec == bhttp::error::need_buffer) out.ec = {};
    if (out.ec && out.ec != bhttp::error::need_more) break;
  }
  if (!out.ec && !p.is_done()) out.ec = bhttp::error::partial_message;
  if (out.ec) {
    out.body.clear();
    return out;
  }
  out.status = p.status();
  for (std::size_t i = 0; i < p.fieldCount(); ++i) {
    const auto f = p.field(i);
    (i < p.headFields() ? out.head : out.trailers).emplace_back(f.name, f.value);
  }
  out.contentType = std::string(p.find("content-type").value_or("none"));
  out.keepAlive = p.keep_alive();
  return out;
}

}  // namespace tc::testsupport
