#pragma once
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tc::http {

// Canonical header-name form: first letter and every letter after '-' upper case, the rest
// lower case ("x-real-ip" -> "X-Real-Ip"). Names with characters outside token chars are kept.
std::string canonicalHeaderKey(std::string_view name);

namespace detail {
bool iequalsSameSize(const char* a, const char* b, std::size_t n) noexcept;
}
// ASCII case-insensitive equality. Inline for the size test: most names compared differ in it.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && detail::iequalsSameSize(a.data(), b.data(), a.size());
}

// Appends the field line "name: value" CRLF, in one growth of out.
inline void appendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  p = std::copy(name.begin(), name.end(), p);
  *p++ = ':';
  *p++ = ' ';
  p = std::copy(value.begin(), value.end(), p);
  *p++ = '\r';
  *p = '\n';
}

// A field value or list element without the blanks (space, tab) around it.
constexpr std::string_view trimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Visits the elements of a comma-separated field value, trimmed of blanks, skipping empty ones;
// stops at the first for which `stop` returns true, and says whether it did.
template <class Stop>
bool anyListElement(std::string_view value, Stop&& stop) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view part = trimOws(value.substr(0, comma));
    if (!part.empty() && stop(part)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// An ordered multimap of header fields with case-insensitive names. Small and flat: a request
// carries a dozen fields, so a vector beats any tree or hash here. clear() keeps the fields'
// strings as spare slots, so a connection's next message reuses their room instead of
// allocating again.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(const Headers& o)
      : fields_(o.fields_.begin(), o.fields_.begin() + static_cast<std::ptrdiff_t>(o.size_)),
        size_(o.size_) {}
  Headers(Headers&& o) noexcept
      : fields_(std::move(o.fields_)), size_(std::exchange(o.size_, 0)) {}
  Headers& operator=(const Headers& o) {
    if (this != &o) *this = Headers(o);
    return *this;
  }
  Headers& operator=(Headers&& o) noexcept {
    fields_ = std::move(o.fields_);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  // First value of the field, or nullptr.
  const std::string* find(std::string_view name) const;
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // All values of the field, in order.
  std::vector<std::string_view> values(std::string_view name) const;

  // Replaces every earlier value of the field (name stored canonically).
  void set(std::string_view name, std::string_view value);
  // A value built for the field is moved in, not copied.
  template <class S>
    requires std::same_as<S, std::string>
  void set(std::string_view name, S&& value) {
    setOwned(name, std::move(value));
  }
  // Appends a value (name stored canonically).
  void add(std::string_view name, std::string_view value);
  // Appends with the name exactly as given (relaying fields already received).
  void addRaw(std::string_view name, std::string_view value) { push(name, value, false); }
  void remove(std::string_view name);
  void clear() { size_ = 0; }
  void reserve(std::size_t n) { fields_.reserve(n); }

  // True when a comma-separated field lists the token (case-insensitive).
  bool hasToken(std::string_view name, std::string_view token) const;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  using const_iterator = std::vector<Field>::const_iterator;
  const_iterator begin() const { return fields_.cbegin(); }
  const_iterator end() const { return fields_.cbegin() + static_cast<std::ptrdiff_t>(size_); }

 private:
  // Appends in a spare slot (its strings' room reused) or a new one.
  void push(std::string_view name, std::string_view value, bool canonical);
  void setOwned(std::string_view name, std::string value);
  std::vector<Field> fields_;  // [0, size_) in use, the rest spare
  std::size_t size_ = 0;
};

}  // namespace tc::http
