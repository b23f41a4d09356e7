#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/vhost.hpp"

namespace tc {

// A line left out because what it would put on the wire is invalid.
struct SkippedLine {
  std::size_t number = 0;   // 1-based line number in the file
  std::string text;         // the line, trimmed
  std::string_view reason;  // e.g. "invalid header name"
};

struct ParseResult {
  VHostPtr vhost;                    // set on success
  std::string error;                 // the open error ("open <path>: <reason>") on failure
  std::vector<SkippedLine> skipped;  // in file order; other unrecognised lines are not listed
  explicit operator bool() const { return vhost != nullptr; }
};

// One directive of the site-file format as the parser knows it. The parser holds the only table
// of them; a reader of LineReading learns from it how a line was written and what it sets.
struct SiteDirective {
  enum class Form {
    value,  // "keyword value": exactly one space after the keyword, the rest taken unchanged
    exact,  // the whole trimmed line, e.g. "ssl on"
  };
  enum class Scope {
    host,       // applies to the whole host wherever it stands
    block,      // needs an open location block
    structure,  // opens or closes a block
  };
  enum class Kind {
    names,
    flag,
    text,
    directory,
    url,
    number,
    size,
    redirect,
    header,
    block,
    close
  };

  std::string_view text;  // value form: the keyword; exact form: the whole line
  Form form;
  Scope scope;
  Kind kind;
  std::string_view zeroMeans = {};  // directives that read a number: what a value of 0 does

  std::string_view keyword() const { return text.substr(0, text.find(' ')); }
};

// What the parser made of one line, or of a block it closed, handed to an optional sink so that
// a second reading can report where the parser's reading differs from what the operator meant.
// The views live as long as the call.
struct LineReading {
  enum class What {
    applied,       // a directive took effect
    rejected,      // a directive fits, but the parser left the line out (reason)
    outsideBlock,  // a block directive while no block is open: skipped
    unknown,       // no directive fits: skipped
    strayClose,    // "}" while no block is open
    blockClosed,   // a block was closed and appended (block; number is its "location" line)
    truncated,     // the reading ended here, before the end of the file (reason)
  };
  What what = What::applied;
  std::size_t number = 0;  // 1-based line number
  std::string_view line;   // the line, trimmed
  // The directive that fits; for unknown, the one whose keyword the first word names, letter
  // case aside (e.g. "ssl" in "ssl off"), if any.
  const SiteDirective* directive = nullptr;
  std::string_view firstWord;                  // unknown: the line's first word
  bool inBlock = false;                        // a block was open when the line was read
  std::string_view value;                      // value form: the text after the keyword
  std::optional<std::string_view> numberText;  // the text read as a number, if one was read
  std::span<const std::string_view> names;     // server names the line added
  std::span<const std::string_view> ignored;   // words of the line the directive leaves out
  std::string_view reason;                     // rejected, truncated
  const Location* block = nullptr;             // blockClosed
};
using LineSink = std::function<void(const LineReading&)>;

// Reads one site file into a new VHost. Opening is the only failure it reports; an "add_header"
// line whose name is no token or whose value holds a CR, LF or NUL is skipped and listed. A sink,
// when given, hears what became of every line that is not blank or a comment, in file order.
ParseResult parseConfig(const std::string& path, const LineSink& sink = {});

// Number reading of the site-file format: optional sign and decimal digits, else 0; clamps
// to the 64-bit range.
std::int64_t parseNumber(std::string_view text);

// Whether text is a number in that format (so that parseNumber does not fall back to 0).
bool isNumberText(std::string_view text);

}  // namespace tc
