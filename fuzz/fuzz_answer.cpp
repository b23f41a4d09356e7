// An upstream's answer as any bytes, through AnswerParser. The first byte picks how the bytes
// are cut into arrivals, how large the body buffer is, and whether the answer is to a HEAD.
//
// Checks: the outcome (refused, or the status, fields, body and keep-alive read) is the same
// however the bytes are cut and buffered (which error names a refusal may differ: a head cut
// short is parsed only once it is all there); and where Beast's parser also reads a complete answer, both read the
// same one.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/answer_parser.hpp"
#include "support/answer_feed.hpp"

namespace {
using namespace tc;
namespace bhttp = boost::beast::http;

using Outcome = testsupport::FedAnswer;

// Beast's reading, when it reads a complete answer.
std::optional<Outcome> beast(std::string_view wire, bool head) {
  bhttp::response_parser<bhttp::string_body> p;
  p.header_limit(http::AnswerParser::kDefaultHeadLimit);
  p.body_limit(boost::none);
  p.eager(true);
  if (head) p.skip(true);
  error_code ec;
  const std::size_t used = p.put(asio::buffer(wire.data(), wire.size()), ec);
  if (!ec && !p.is_done() && p.got_some()) p.put_eof(ec);
  if (ec || !p.is_done()) return std::nullopt;
  Outcome out;
  out.status = p.get().result_int();
  for (const auto& f : p.get()) out.head.emplace_back(f.name_string(), f.value());
  out.body = p.get().body();
  out.keepAlive = p.keep_alive();
  // Bytes past Beast's answer would be the next one's, so ours must end at the same place.
  if (used != wire.size()) return std::nullopt;
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t knobs = data[0];
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool head = knobs & 0x80;
  http::FlatFields fields;
  const Outcome whole = testsupport::feedAnswer(wire, wire.size() + 1, 4096, fields, head, true);
  const Outcome cut =
      testsupport::feedAnswer(wire, 1 + (knobs & 0x0f), 1 + ((knobs >> 4) & 0x07), fields, head, true);
  if (whole.overran || cut.overran) std::abort();
  if (bool(whole.ec) != bool(cut.ec) || (!whole.ec && !(whole == cut))) std::abort();
  if (!whole.ec) {
    if (auto b = beast(wire, head)) {
      // Beast's message keeps fields of one name together: compare in that order.
      auto byName = [](Outcome& o) {
        std::stable_sort(o.head.begin(), o.head.end(), [](const auto& x, const auto& y) {
          return boost::beast::iless()(x.first, y.first);
        });
      };
      Outcome mine = whole;  // Beast's message holds the trailers among the head's fields
      mine.head.insert(mine.head.end(), mine.trailers.begin(), mine.trailers.end());
      mine.trailers.clear();
      b->contentType = mine.contentType;
      byName(mine);
      byName(*b);
      // Each refuses some answers the other reads (Beast reads obs-fold and a status below
      // 100; it refuses an answer without a reason phrase), but what both read must be one.
      if (!(*b == mine)) std::abort();
    }
  }
  return 0;
}
