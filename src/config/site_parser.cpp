#include "config/site_parser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "http/headers.hpp"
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
  enum class Stop { end, tooLong, readError };

  explicit LineReader(int fd) : fd_(fd), buf_(kMaxLine) {}

  // Why next() gave no further line: the end of the file unless a line was too long or a read
  // failed.
  Stop stop() const { return stop_; }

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
      if (pending.size() == buf_.size()) {
        stop_ = Stop::tooLong;
        return std::nullopt;
      }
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
      if (n < 0) stop_ = Stop::readError;
      eof_ = true;
      return;
    }
  }

  int fd_;
  std::vector<char> buf_;
  Stop stop_ = Stop::end;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// ---- Directives ---------------------------------------------------------------------------

// The line being applied: the record, the open block and the reading handed to the sink.
struct Step {
  VHost& vhost;
  Location* block;  // set for block directives
  LineReading& reading;
  std::vector<SkippedLine>& skipped;
  std::vector<std::string_view>& names;
  std::vector<std::string_view>& ignored;

  std::string_view value() const { return reading.value; }

  std::int64_t number(std::string_view text) {
    reading.numberText = text;
    return parseNumber(text);
  }

  void reject(std::string_view reason) {
    reading.what = LineReading::What::rejected;
    reading.reason = reason;
  }

  // Rejected and listed: what the line would put on the wire is invalid.
  void skip(std::string_view reason) {
    reject(reason);
    skipped.push_back({reading.number, std::string(reading.line), reason});
  }
};

using Apply = void (*)(Step&);

struct Entry {
  SiteDirective about;
  Apply apply;  // null for the two that open and close blocks, which the builder handles
};

using Form = SiteDirective::Form;
using Scope = SiteDirective::Scope;
using Kind = SiteDirective::Kind;

void applyServerName(Step& s) {
  const auto words = fields(s.reading.line);
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].find('(') != std::string_view::npos) {
      s.ignored.push_back(words[i]);
    } else {
      s.vhost.ServerNames.emplace_back(words[i]);
      s.names.push_back(words[i]);
    }
  }
}

void applyRedirect(Step& s) {
  const auto words = fields(s.reading.line);
  if (words.size() < 3) return s.reject("a path and a target are needed");
  std::int64_t code = 301;
  if (words.size() == 4) {
    code = s.number(words[3]);
  } else {
    s.ignored.insert(s.ignored.end(), words.begin() + 3, words.end());
  }
  s.vhost.Redirects.push_back({std::string(words[1]), std::string(words[2]), code});
}

void applyMaxBody(Step& s) {
  std::string_view size = s.value();
  if (size.size() >= 2 && size.ends_with("mb")) size.remove_suffix(2);
  s.block->MaxBodyMB = s.number(size);
}

// Only a header that is valid on the wire is added: a name outside the token characters or a
// line break in the value would corrupt every response of the block, or inject fields.
void applyAddHeader(Step& s) {
  // The name ends at the first space; the header value keeps any inner spaces.
  const std::size_t sp = s.value().find(' ');
  if (sp == std::string_view::npos) return s.reject("a header name and a value are needed");
  const std::string_view name = s.value().substr(0, sp);
  const std::string_view value = s.value().substr(sp + 1);
  if (!isToken(name)) {
    s.skip("invalid header name");
  } else if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    s.skip("invalid header value");
  } else {
    s.block->AddHeaders.insert_or_assign(std::string(name), std::string(value));
  }
}

// Tested in this order; the first that fits applies.
constexpr Entry kDirectives[] = {
    {{"server_name", Form::value, Scope::host, Kind::names}, applyServerName},
    {{"ssl on", Form::exact, Scope::host, Kind::flag}, [](Step& s) { s.vhost.SSL = true; }},
    {{"redirect_http on", Form::exact, Scope::host, Kind::flag},
     [](Step& s) { s.vhost.RedirectHTTP = true; }},
    {{"gzip on", Form::exact, Scope::host, Kind::flag},
     [](Step& s) { s.vhost.GzipEnabled = true; }},
    {{"error_page", Form::value, Scope::host, Kind::directory},
     [](Step& s) { s.vhost.ErrorPageDir = s.value(); }},
    {{"allow", Form::value, Scope::host, Kind::text},
     [](Step& s) {
       s.vhost.IPRules.push_back({std::string(s.value()), true});
     }},
    {{"deny", Form::value, Scope::host, Kind::text},
     [](Step& s) {
       s.vhost.IPRules.push_back({std::string(s.value()), false});
     }},
    {{"redirect", Form::value, Scope::host, Kind::redirect, "a redirect without a valid status"},
     applyRedirect},
    {{"location", Form::value, Scope::structure, Kind::block}, nullptr},
    {{"}", Form::exact, Scope::structure, Kind::close}, nullptr},
    {{"proxy", Form::value, Scope::block, Kind::url},
     [](Step& s) { s.block->Upstreams.emplace_back(s.value()); }},
    {{"upstream", Form::value, Scope::block, Kind::url},
     [](Step& s) { s.block->Upstreams.emplace_back(s.value()); }},
    {{"static", Form::value, Scope::block, Kind::directory},
     [](Step& s) { s.block->StaticDir = s.value(); }},
    {{"index", Form::value, Scope::block, Kind::text}, [](Step& s) { s.block->Index = s.value(); }},
    {{"rate_limit", Form::value, Scope::block, Kind::number, "no rate limit"},
     [](Step& s) { s.block->RateLimit = s.number(s.value()); }},
    {{"max_body", Form::value, Scope::block, Kind::size, "no body size limit"}, applyMaxBody},
    {{"cache", Form::value, Scope::block, Kind::number, "no caching"},
     [](Step& s) { s.block->CacheTTL = s.number(s.value()); }},
    {{"add_header", Form::value, Scope::block, Kind::header}, applyAddHeader},
    {{"spa on", Form::exact, Scope::block, Kind::flag}, [](Step& s) { s.block->SPA = true; }},
    {{"websocket on", Form::exact, Scope::block, Kind::flag},
     [](Step& s) { s.block->WebSocket = true; }},
};

// The directive whose keyword a word names, letter case aside.
const SiteDirective* directiveNamed(std::string_view word) {
  for (const Entry& entry : kDirectives) {
    if (http::iequals(entry.about.keyword(), word)) return &entry.about;
  }
  return nullptr;
}

class SiteBuilder {
 public:
  SiteBuilder(VHost& vhost, std::vector<SkippedLine>& skipped, const LineSink& sink)
      : vh_(vhost), skipped_(skipped), sink_(sink) {}

  // line is trimmed; number counts the file's lines from 1.
  void apply(std::string_view line, std::size_t number) {
    LineReading reading;
    reading.number = number;
    reading.line = line;
    reading.inBlock = block_.has_value();
    names_.clear();
    ignored_.clear();

    if (const Entry* entry = match(line, reading.value)) {
      reading.directive = &entry->about;
      applyEntry(*entry, reading);
    } else {
      reading.what = LineReading::What::unknown;
      if (sink_) {
        reading.firstWord = fields(line).front();
        reading.directive = directiveNamed(reading.firstWord);
      }
    }
    if (sink_) sink_(reading);
  }

  void closeBlock() {
    if (!block_) return;
    vh_.Locations.push_back(std::move(*block_));
    block_.reset();
    if (!sink_) return;
    LineReading reading;
    reading.what = LineReading::What::blockClosed;
    reading.number = blockLine_;
    reading.block = &vh_.Locations.back();
    sink_(reading);
  }

  // The reading ended before the end of the file at line number.
  void truncated(std::size_t number, std::string_view reason) {
    if (!sink_) return;
    LineReading reading;
    reading.what = LineReading::What::truncated;
    reading.number = number;
    reading.reason = reason;
    sink_(reading);
  }

 private:
  // The first directive that fits the line; value receives the value of a value-form one.
  static const Entry* match(std::string_view line, std::string_view& value) {
    for (const Entry& entry : kDirectives) {
      if (entry.about.form == Form::exact) {
        if (line == entry.about.text) return &entry;
      } else if (auto v = valueAfter(line, entry.about.text)) {
        value = *v;
        return &entry;
      }
    }
    return nullptr;
  }

  void applyEntry(const Entry& entry, LineReading& reading) {
    if (entry.about.kind == Kind::block) {
      closeBlock();
      openBlock(reading.value, reading.number);
    } else if (entry.about.kind == Kind::close) {
      if (!block_) reading.what = LineReading::What::strayClose;
      closeBlock();
    } else if (entry.about.scope == Scope::block && !block_) {
      reading.what = LineReading::What::outsideBlock;
    } else {
      Step step{vh_, block_ ? &*block_ : nullptr, reading, skipped_, names_, ignored_};
      entry.apply(step);
      reading.names = names_;
      reading.ignored = ignored_;
    }
  }

  void openBlock(std::string_view raw, std::size_t number) {
    if (raw.ends_with(" {")) raw.remove_suffix(2);
    block_.emplace();
    block_->Path = trimSpace(raw);
    blockLine_ = number;
  }

  VHost& vh_;
  std::vector<SkippedLine>& skipped_;
  const LineSink& sink_;
  std::optional<Location> block_;
  std::size_t blockLine_ = 0;
  // Storage for the readings' word lists, kept across lines.
  std::vector<std::string_view> names_;
  std::vector<std::string_view> ignored_;
};

}  // namespace

bool isNumberText(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t parseNumber(std::string_view text) {
  if (!isNumberText(text)) return 0;
  const bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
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

ParseResult parseConfig(const std::string& path, const LineSink& sink) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    int err = errno;
    return {nullptr, "open " + path + ": " + std::strerror(err), {}};
  }
  UniqueFd fd(raw);

  ParseResult result{std::make_shared<VHost>(), {}, {}};
  SiteBuilder builder(*result.vhost, result.skipped, sink);
  LineReader reader(fd.get());
  std::size_t number = 0;
  while (auto line = reader.next()) {
    ++number;
    std::string_view text = trimSpace(*line);
    if (text.empty() || text.front() == '#') continue;
    builder.apply(text, number);
  }
  if (reader.stop() == LineReader::Stop::tooLong) {
    builder.truncated(number + 1, "line longer than 65535 bytes");
  } else if (reader.stop() == LineReader::Stop::readError) {
    builder.truncated(number + 1, "read error");
  }
  builder.closeBlock();
  return result;
}

}  // namespace tc
