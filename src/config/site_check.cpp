/*
 * Turns the parser's readings of site files into problems with a line and a severity. checkSite
 * passes a SiteChecker to parseConfig, which calls it for each directive line, when a block closes
 * and when reading is cut short; the checker fills the problem and name lists of that one
 * CheckedSite. checkSharedNames then compares the collected names across sites, so it must run
 * after each of them has been through checkSite. Both steps leave the problems in line order, and
 * problemLine formats one for output.
 */
#include "config/site_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "config/host_table.hpp"
#include "http/url.hpp"
#include "util/text.hpp"

namespace tc {
namespace {

using Severity = SiteProblem::Severity;
using What = LineReading::What;
using Kind = SiteDirective::Kind;

// File text in a message: quoted, with control bytes and quotes written visibly.
std::string quoted(std::string_view text) {
  return "\"" + visibleText(text) + "\"";
}

// Hears the parser's readings of one file and notes where they differ from what was meant.
class SiteChecker {
 public:
  // Both lists belong to the caller and must outlive the checker, which keeps references to them.
  SiteChecker(std::vector<SiteProblem>& problems, std::vector<DeclaredName>& names)
      : problems_(problems), names_(names) {}

  // The directive pointer is set for applied, rejected and outsideBlock readings. For an unknown
  // line it may be null, so unknown() tests it itself.
  void operator()(const LineReading& r) {
    // Set before any branch, because error() and warning() stamp their problems with it.
    line_ = r.number;
    switch (r.what) {
      case What::applied:
        return applied(r, *r.directive);
      case What::rejected:
        return error(std::string(r.directive->keyword()) +
                     " line ignored: " + std::string(r.reason));
      case What::outsideBlock:
        return error(std::string(r.directive->keyword()) + " outside a location block is ignored");
      case What::unknown:
        return unknown(r);
      case What::strayClose:
        return warning("\"}\" without an open location block");
      case What::blockClosed:
        return blockClosed(*r.block);
      case What::truncated:
        return error(std::string(r.reason) + ": the rest of the file is ignored");
    }
  }

 private:
  // Tells near misses apart, the directive having been looked up without regard to letter case.
  // "Gzip on" differs in case, "gzip off" has the right keyword but not the exact form, and a bare
  // "proxy" lacks its value. The case test comes first, so the later branches can rely on the
  // keyword being right.
  void unknown(const LineReading& r) {
    const SiteDirective* near = r.directive;
    if (!near) return error("unknown directive " + quoted(r.firstWord));
    if (near->keyword() != r.firstWord) {
      return error("unknown directive " + quoted(r.firstWord) + ": directives are lower case (" +
                   quoted(near->keyword()) + ")");
    }
    if (near->form == SiteDirective::Form::exact) {
      return error(quoted(r.line) + " is not understood: the only form is " + quoted(near->text));
    }
    error(std::string(near->keyword()) + " needs one space and then a value");
  }

  void applied(const LineReading& r, const SiteDirective& d) {
    const std::string keyword(d.keyword());
    if (d.scope == SiteDirective::Scope::host && r.inBlock) {
      // Does not return: the directive took effect, so its value is still checked below.
      warning(keyword + " inside a location block applies to the whole host");
    }
    // parseNumber gives 0 for text that is not a number, and 0 switches the limit off. "rate_limit
    // 10r/s" thus means no rate limit, and "max_body 10MB" no size limit, since the parser strips
    // just a lower-case "mb".
    if (r.numberText && !isNumberText(*r.numberText)) {
      // A size shows the whole value: its "mb" is what the operator wrote with the number.
      const std::string_view shown = d.kind == Kind::size ? r.value : *r.numberText;
      return error(keyword + ": " + quoted(shown) + " is not a number and reads as 0 (" +
                   std::string(d.zeroMeans) + ")");
    }
    switch (d.kind) {
      case Kind::names:
        return serverNames(r);
      case Kind::redirect:
        return redirect(r);
      case Kind::url:
        return upstream(keyword, r.value);
      case Kind::directory:
        directory(keyword, r.value);
        // A directory value can end in ";" as well, so it gets that test too.
        [[fallthrough]];
      case Kind::text:
        return semicolon(keyword, r.value);
      default:
        return;
    }
  }

  void serverNames(const LineReading& r) {
    for (std::string_view name : r.ignored) {
      warning("server name " + quoted(name) + " contains \"(\" and is ignored");
    }
    for (std::string_view name : r.names) {
      if (name.ends_with(';')) {
        warning("server name " + quoted(name) + " ends in \";\", which is kept as part of it");
      }
      // Folded as the host table folds its keys, so Shop.Test in one file meets shop.test in
      // another. A name ending in ";" is noted too, since the parser keeps it in that form.
      names_.push_back({foldHostName(name), line_});
    }
  }

  void redirect(const LineReading& r) {
    // The parser takes a code when exactly one word follows the target. In "redirect /a /b 302
    // permanent" two words follow, so both are ignored and the code stays 301.
    if (!r.ignored.empty()) {
      std::string rest;
      for (std::string_view word : r.ignored) rest.append(rest.empty() ? "" : " ").append(word);
      return error("redirect: " + quoted(rest) +
                   " after the target is ignored, so the code is 301");
    }
    // A code that is not a number has already been reported by applied(), so this one parses;
    // without a code there is nothing to check.
    if (r.numberText) {
      const std::int64_t code = parseNumber(*r.numberText);
      if (code < 300 || code > 399) {
        warning("redirect code " + std::string(*r.numberText) +
                " is not a redirect status (300 to 399)");
      }
    }
  }

  // The forwarder and the health checker need a scheme they speak and a host to reach.
  void upstream(const std::string& keyword, std::string_view url) {
    const auto parsed = http::parseUpstream(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") ||
        parsed->host.empty()) {
      error(keyword + ": " + quoted(url) +
            " is not an upstream URL (http:// or https:// and a host)");
    }
  }

  // A directory may be created after the file is written, so its absence is a warning.
  void directory(const std::string& keyword, std::string_view dir) {
    struct stat st {};
    // stat follows links, so a link to a directory passes. The copy supplies the terminating null
    // that a view lacks.
    if (::stat(std::string(dir).c_str(), &st) != 0) {
      warning(keyword + " directory " + quoted(dir) + " does not exist");
    } else if (!S_ISDIR(st.st_mode)) {
      warning(keyword + " " + quoted(dir) + " is not a directory");
    }
  }

  // A habit from other servers' formats: here the ";" becomes part of the value.
  void semicolon(const std::string& keyword, std::string_view value) {
    if (value.ends_with(';')) {
      warning(keyword + " value " + quoted(value) + " ends in \";\", which is kept as part of it");
    }
  }

  // Runs when the block ends, as its upstreams are known only then, but line_ is the line that
  // opened it. A block ended by the next location line or by the end of the file comes here too.
  void blockClosed(const Location& loc) {
    // The parser strips " {" with its space, so "location /api{" keeps the path "/api{".
    if (loc.Path.ends_with('{')) {
      error("location path " + quoted(loc.Path) + " ends in \"{\": put a space before the brace");
    }
    if (loc.Upstreams.empty() && loc.StaticDir.empty()) {
      error("location " + quoted(loc.Path) +
            " has no proxy, upstream or static: every request gets the 404 page");
    }
  }

  void error(std::string message) {
    problems_.push_back({line_, Severity::error, std::move(message)});
  }
  void warning(std::string message) {
    problems_.push_back({line_, Severity::warning, std::move(message)});
  }

  std::vector<SiteProblem>& problems_;
  std::vector<DeclaredName>& names_;
  std::size_t line_ = 0;
};

void sortByLine(std::vector<SiteProblem>& problems) {
  std::stable_sort(problems.begin(), problems.end(),
                   [](const SiteProblem& a, const SiteProblem& b) { return a.line < b.line; });
}

}  // namespace

// A file that does not open yields no readings, so its problems and names stay empty and
// parsed.error holds the reason.
CheckedSite checkSite(std::string path) {
  CheckedSite site;
  site.path = std::move(path);
  SiteChecker checker(site.problems, site.names);
  // std::ref hands over this checker itself instead of a copy; it lives until the parse returns.
  site.parsed = parseConfig(site.path, std::ref(checker));
  if (site.parsed && site.parsed.vhost->ServerNames.empty()) {
    site.problems.insert(site.problems.begin(),
                         {1, Severity::error, "no server name: the site is never served"});
  }
  sortByLine(site.problems);
  return site;
}

void checkSharedNames(std::span<CheckedSite> sites) {
  struct Place {
    std::size_t site;
    std::size_t line;
  };
  // Every name with the first line of each site that declares it, in load order.
  std::map<std::string_view, std::vector<Place>> declared;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    for (const DeclaredName& name : sites[i].names) {
      std::vector<Place>& places = declared[name.name];
      // Sites are visited in order, so looking at the last place is enough to notice a name
      // repeated within one file.
      if (places.empty() || places.back().site != i) places.push_back({i, name.line});
    }
  }
  std::vector<std::size_t> touched;
  for (const auto& [name, places] : declared) {
    if (places.size() < 2) continue;
    // loadConfigs overwrites a name already in the table, so the last site to declare it serves
    // it.
    const std::size_t winner = places.back().site;
    for (const Place& place : places) {
      std::string others;
      for (const Place& other : places) {
        if (other.site == place.site) continue;
        others.append(others.empty() ? "" : ", ")
            .append(visibleText(sites[other.site].path))
            .append(":")
            .append(std::to_string(other.line));
      }
      const std::string who = place.site == winner ? "this file" : visibleText(sites[winner].path);
      sites[place.site].problems.push_back({place.line, Severity::error,
                                            "server name " + quoted(name) +
                                                " is also declared in " + others + "; " + who +
                                                " serves it (the file loaded last wins)"});
      touched.push_back(place.site);
    }
  }
  // The new problems were appended at the end. A site with several shared names is sorted again
  // for each, which changes nothing.
  for (std::size_t i : touched) sortByLine(sites[i].problems);
}

// The message goes out as it is, so text from the file must have been through quoted() when it was
// built. LoggedProblems compares these lines to recognise a problem already logged, so the same
// problem must give the same text on each reload.
std::string problemLine(const CheckedSite& site, const SiteProblem& problem) {
  return visibleText(site.path) + ":" + std::to_string(problem.line) + ": " +
         (problem.severity == Severity::error ? "error: " : "warning: ") + problem.message;
}

}  // namespace tc
