#pragma once
// What the flat message parsers keep: a head's fields as one text with their positions (no
// node per field), and the caller's buffer that body bytes go into. The text lives outside
// the parser, with the connection, so its room serves message after message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/asio.hpp"
#include "util/free_room.hpp"

namespace tc::http {

class FlatFields {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  void clear() {
    text_.clear();
    spans_.clear();
  }
  // Frees the room (an idle connection).
  void release() {
    freeRoom(text_);
    freeRoom(spans_);
  }
  void add(std::string_view name, std::string_view value);
  // Drops the fields from the n-th on.
  void truncate(std::size_t n) {
    if (n >= spans_.size()) return;
    text_.resize(spans_[n].at);
    spans_.resize(n);
  }
  std::size_t size() const { return spans_.size(); }
  Field operator[](std::size_t i) const;
  // The first field of that name among [from, to).
  std::optional<std::string_view> find(std::string_view name, std::size_t from,
                                       std::size_t to) const;

 private:
  struct Span {
    std::uint32_t at;
    std::uint32_t nameSize;
    std::uint32_t valueSize;
  };
  std::string text_;
  std::vector<Span> spans_;
};

// The buffer a parser's body bytes go into, filled up to its size.
class BodyRoom {
 public:
  void set(asio::mutable_buffer room) {
    room_ = room;
    filled_ = 0;
  }
  std::size_t filled() const { return filled_; }
  // Takes what fits of body; a full buffer ends the parser's step with need_buffer, like
  // Beast's buffer body, and the rest waits for the next buffer.
  std::size_t take(std::string_view body, error_code& ec);

 private:
  asio::mutable_buffer room_;
  std::size_t filled_ = 0;
};

}  // namespace tc::http
