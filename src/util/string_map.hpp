#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tc {

// Hash that lets string-keyed maps be searched with a string_view, so a lookup on the request
// path does not build a std::string first.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace tc
