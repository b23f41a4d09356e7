#pragma once
#include <span>
#include <string>
#include <vector>

#include "config/site_parser.hpp"

namespace tc {

// A place where the parser's reading of a site file differs from what the operator plainly
// meant. Errors lose something the file asks for (a limit, a header, a host, a whole line);
// warnings point at what may still be intended or fixed outside the file.
struct SiteProblem {
  enum class Severity { warning, error };
  std::size_t line = 0;  // 1-based
  Severity severity = Severity::error;
  std::string message;
};

// A server name as the host table keys it (lower case), with the line that declares it.
struct DeclaredName {
  std::string name;
  std::size_t line = 0;
};

// One site file read by the parser, with its problems.
struct CheckedSite {
  std::string path;
  ParseResult parsed;                 // the parser's own result; failed when the file did not open
  std::vector<SiteProblem> problems;  // in line order
  std::vector<DeclaredName> names;    // in file order
};

// Parses the file at path once, checking every line as the parser reads it.
CheckedSite checkSite(std::string path);

// Adds to each site a problem for every host name that another of the sites also declares.
// sites are in the order in which the host table loads them: the last one takes the name.
void checkSharedNames(std::span<CheckedSite> sites);

// "<path>:<line>: error: <message>" (or "warning: "), with control bytes of the path and the
// quoted file text written visibly.
std::string problemLine(const CheckedSite& site, const SiteProblem& problem);

}  // namespace tc
