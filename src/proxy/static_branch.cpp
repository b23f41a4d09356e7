#include "proxy/static_branch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "config/settings.hpp"
#include "http/file_server.hpp"
#include "proxy/error_pages.hpp"
#include "proxy/proxy_server.hpp"
#include "util/loop_service.hpp"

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

// The file that answers, opened when that was the way to find it; empty path when not even
// the index exists.
struct Choice {
  std::string path;
  std::optional<http::OpenedFile> opened;
};

// What the location's prefix leaves of the path; "/" when nothing.
std::string_view remainder(const Location& loc, std::string_view path) {
  std::string_view prefix = loc.Path;
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::string_view rest = path.substr(std::min(prefix.size(), path.size()));
  return rest.empty() ? "/" : rest;
}

// Both lexically clean: path is dir itself or lies below it.
bool within(std::string_view path, std::string_view dir) {
  if (dir == ".") return path != ".." && !path.starts_with("../") && !path.starts_with('/');
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

// file: StaticDir joined with what the prefix left of the path.
Choice resolve(http::FileCache& cache, const Location& loc, std::string file) {

  // The common case first, with one open (or one cached file) in place of separate status
  // queries: a regular file below StaticDir. When StaticDir names a file itself, a path below
  // it cannot open (it is not a directory) unless it is StaticDir again, so this gives the
  // same answer as asking about StaticDir first.
  http::OpenedFile f = http::openFile(cache, file);
  if (f.ok() && !f.isDirectory()) return {std::move(file), std::move(f)};
  // Present but not openable (no permission): the file server reports that for the file.
  if (!f.ok() && f.err != ENOENT && f.err != ENOTDIR && kindOf(file) == Kind::Other)
    return {std::move(file), std::nullopt};

  if (kindOf(loc.StaticDir) == Kind::Other) return {loc.StaticDir, std::nullopt};
  std::string index = joinPath(loc.StaticDir, loc.Index.empty() ? "index.html" : loc.Index);
  if (kindOf(index) == Kind::Missing) return {};
  return {std::move(index), std::nullopt};
}

}  // namespace

awaitable<void> serveStatic(rw& recorder, http::ResponseWriter& w, RequestContext& ctx) {
  // Without a final "/" on the location, the prefix can end inside a segment: "/pre" leaves
  // "../x" of "/pre../x". What is joined is checked as well as the whole path, and the
  // joined path must stay under StaticDir whatever the check missed.
  std::string_view rest = remainder(ctx.location, ctx.path);
  std::string file;
  if (!hasParentSegment(ctx.req.path) && !hasParentSegment(rest))
    file = joinPath(ctx.location.StaticDir, rest);
  const std::string_view dir = ctx.location.StaticDir;
  if (file.empty() || !(isCleanPath(dir) ? within(file, dir) : within(file, cleanPath(dir)))) {
    co_await http::fileServerError(recorder, 400, "invalid URL path");
    logAnswer(ctx, recorder.status, recorder.size);
    co_return;
  }
  Choice choice = resolve(ctx.req.services.get<http::FileCache>(co_await asio::this_coro::executor),
                          ctx.location, std::move(file));
  if (choice.path.empty()) {
    // Through the recorder only to be counted: this page is not logged.
    co_await sendError(recorder, ctx.site.get(), 404, "Not found", "File not found.", ctx.hostKey);
    co_return;
  }
  // File bytes sent through the connection's zero-copy path bypass the recorder.
  http::FileSender* sender = w.fileSender();
  std::uint64_t direct =
      choice.opened ? co_await http::serveFile(recorder, sender, ctx.req, choice.path,
                                               std::move(*choice.opened))
                    : co_await http::serveFile(recorder, sender, ctx.req, choice.path);
  recorder.size += static_cast<std::int64_t>(direct);
  logAnswer(ctx, recorder.status, recorder.size);
}

}  // namespace tc
