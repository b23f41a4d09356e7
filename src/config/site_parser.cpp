#include "config/site_parser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "util/os_file.hpp"
#include "util/text.hpp"

namespace tc {
namespace {

// ---- Text helpers -------------------------------------------------------------------------

// Words separated by runs of white space.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = spaceLengthAt(s.substr(i), false)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// The value of a "keyword value" line: exactly one ASCII space after the keyword, the rest
// taken unchanged.
std::optional<std::string_view> valueAfter(std::string_view line, std::string_view keyword) {
  if (line.size() <= keyword.size() || !line.starts_with(keyword) || line[keyword.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(keyword.size() + 1);
}

// ---- Reading lines ------------------------------------------------------------------------

// Lines of a file, each at most kMaxLine bytes including its line feed. A longer line ends the
// reading before it; a read error ends it after whatever was read, as the end of the file would.
class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 65'536;

  explicit LineReader(int fd) : fd_(fd), buf_(kMaxLine) {}

  // The next line without its line end (and without a carriage return before it).
  std::optional<std::string_view> next() {
    for (;;) {
      std::string_view pending(buf_.data() + start_, end_ - start_);
      if (std::size_t nl = pending.find('\n'); nl != std::string_view::npos) {
        start_ += nl + 1;
        return dropCR(pending.substr(0, nl));
      }
      if (eof_) {
        if (pending.empty()) return std::nullopt;
        start_ = end_;
        return dropCR(pending);
      }
      if (pending.size() == buf_.size()) return std::nullopt;  // line too long
      fill();
    }
  }

 private:
  static std::string_view dropCR(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  void fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      eof_ = true;
      return;
    }
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// ---- Directives ---------------------------------------------------------------------------

class SiteBuilder {
 public:
  SiteBuilder(VHost& vhost, std::vector<SkippedLine>& skipped) : vh_(vhost), skipped_(skipped) {}

  // line is trimmed; number counts the file's lines from 1.
  void apply(std::string_view line, std::size_t number) {
    number_ = number;
    if (hostDirective(line)) return;
    if (auto raw = valueAfter(line, "location")) {
      closeBlock();
      openBlock(*raw);
      return;
    }
    if (line == "}") {
      closeBlock();
      return;
    }
    if (block_) blockDirective(line, *block_);
  }

  void closeBlock() {
    if (!block_) return;
    vh_.Locations.push_back(std::move(*block_));
    block_.reset();
  }

 private:
  // Directives that apply to the whole host wherever they stand.
  bool hostDirective(std::string_view line) {
    if (line.starts_with("server_name ")) {
      auto words = fields(line);
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].find('(') == std::string_view::npos) vh_.ServerNames.emplace_back(words[i]);
      }
    } else if (line == "ssl on") {
      vh_.SSL = true;
    } else if (line == "redirect_http on") {
      vh_.RedirectHTTP = true;
    } else if (line == "gzip on") {
      vh_.GzipEnabled = true;
    } else if (auto dir = valueAfter(line, "error_page")) {
      vh_.ErrorPageDir = *dir;
    } else if (auto ip = valueAfter(line, "allow")) {
      vh_.IPRules.push_back({std::string(*ip), true});
    } else if (auto ip = valueAfter(line, "deny")) {
      vh_.IPRules.push_back({std::string(*ip), false});
    } else if (line.starts_with("redirect ")) {
      auto words = fields(line);
      if (words.size() >= 3) {
        std::int64_t code = words.size() == 4 ? parseNumber(words[3]) : 301;
        vh_.Redirects.push_back({std::string(words[1]), std::string(words[2]), code});
      }
    } else {
      return false;
    }
    return true;
  }

  void openBlock(std::string_view raw) {
    if (raw.ends_with(" {")) raw.remove_suffix(2);
    block_.emplace();
    block_->Path = trimSpace(raw);
  }

  void blockDirective(std::string_view line, Location& loc) {
    if (auto v = valueAfter(line, "proxy")) {
      loc.Upstreams.emplace_back(*v);
    } else if (auto v = valueAfter(line, "upstream")) {
      loc.Upstreams.emplace_back(*v);
    } else if (auto v = valueAfter(line, "static")) {
      loc.StaticDir = *v;
    } else if (auto v = valueAfter(line, "index")) {
      loc.Index = *v;
    } else if (auto v = valueAfter(line, "rate_limit")) {
      loc.RateLimit = parseNumber(*v);
    } else if (auto v = valueAfter(line, "max_body")) {
      std::string_view size = *v;
      if (size.size() >= 2 && size.ends_with("mb")) size.remove_suffix(2);
      loc.MaxBodyMB = parseNumber(size);
    } else if (auto v = valueAfter(line, "cache")) {
      loc.CacheTTL = parseNumber(*v);
    } else if (auto v = valueAfter(line, "add_header")) {
      // The name ends at the first space; the header value keeps any inner spaces.
      if (std::size_t sp = v->find(' '); sp != std::string_view::npos) {
        addHeader(loc, v->substr(0, sp), v->substr(sp + 1), line);
      }
    } else if (line == "spa on") {
      loc.SPA = true;
    } else if (line == "websocket on") {
      loc.WebSocket = true;
    }
  }

  // Only a header that is valid on the wire is added: a name outside the token characters or a
  // line break in the value would corrupt every response of the block, or inject fields.
  void addHeader(Location& loc, std::string_view name, std::string_view value,
                 std::string_view line) {
    if (!isToken(name)) {
      skip(line, "invalid header name");
    } else if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      skip(line, "invalid header value");
    } else {
      loc.AddHeaders.insert_or_assign(std::string(name), std::string(value));
    }
  }

  void skip(std::string_view line, std::string_view reason) {
    skipped_.push_back({number_, std::string(line), reason});
  }

  VHost& vh_;
  std::vector<SkippedLine>& skipped_;
  std::size_t number_ = 0;
  std::optional<Location> block_;
};

}  // namespace

std::int64_t parseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate towards the sign's limit so that the most negative value is reachable.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    const int digit = c - '0';
    if (negative) {
      if (value < (kMin + digit) / 10) return kMin;
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return kMax;
      value = value * 10 + digit;
    }
  }
  return value;
}

ParseResult parseConfig(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    int err = errno;
    return {nullptr, "open " + path + ": " + std::strerror(err), {}};
  }
  UniqueFd fd(raw);

  ParseResult result{std::make_shared<VHost>(), {}, {}};
  SiteBuilder builder(*result.vhost, result.skipped);
  LineReader reader(fd.get());
  std::size_t number = 0;
  while (auto line = reader.next()) {
    ++number;
    std::string_view text = trimSpace(*line);
    if (text.empty() || text.front() == '#') continue;
    builder.apply(text, number);
  }
  builder.closeBlock();
  return result;
}

}  // namespace tc
