#include "proxy/static_branch.hpp"

#include <sys/stat.h>

#include "config/settings.hpp"
#include "http/file_server.hpp"
#include "proxy/error_pages.hpp"
#include "proxy/proxy_server.hpp"

namespace tc {
namespace {

// A ".." segment, with "/" and "\" both counting as separators.
bool hasParentSegment(std::string_view path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

enum class Kind { Missing, Directory, Other };

// Symbolic links followed.
Kind kindOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Kind::Missing;
  return S_ISDIR(st.st_mode) ? Kind::Directory : Kind::Other;
}

// The file that answers: StaticDir itself when it names a file, else the path below it, else
// the index file; empty when not even the index exists.
std::string resolve(const Location& loc, std::string_view urlPath) {
  if (kindOf(loc.StaticDir) == Kind::Other) return loc.StaticDir;
  std::string_view prefix = loc.Path;
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::string_view rest = urlPath.substr(std::min(prefix.size(), urlPath.size()));
  if (rest.empty()) rest = "/";
  std::string file = joinPath(loc.StaticDir, rest);
  if (kindOf(file) == Kind::Other) return file;
  std::string index = joinPath(loc.StaticDir, loc.Index.empty() ? "index.html" : loc.Index);
  if (kindOf(index) == Kind::Missing) return {};
  return index;
}

void logServed(rw& recorder, RequestContext& ctx) {
  ctx.server.logReq(ctx.hostKey, ctx.req.method, ctx.req.path, ctx.clientAddr, recorder.status,
                    recorder.size, std::chrono::steady_clock::now() - ctx.start);
}

}  // namespace

awaitable<void> serveStatic(rw& recorder, http::ResponseWriter& w, RequestContext& ctx) {
  if (hasParentSegment(ctx.req.path)) {
    co_await http::fileServerError(recorder, 400, "invalid URL path");
    logServed(recorder, ctx);
    co_return;
  }
  std::string file = resolve(ctx.location, ctx.req.path);
  if (file.empty()) {
    co_await sendError(w, ctx.site.get(), 404, "Not found", "File not found.", ctx.hostKey);
    co_return;
  }
  // File bytes sent through the connection's zero-copy path bypass the recorder.
  std::uint64_t direct = co_await http::serveFile(recorder, w.fileSender(), ctx.req, file);
  recorder.size += static_cast<std::int64_t>(direct);
  logServed(recorder, ctx);
}

}  // namespace tc
