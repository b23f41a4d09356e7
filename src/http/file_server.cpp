#include "http/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "http/byte_ranges.hpp"
#include "http/conditional.hpp"
#include "http/http_time.hpp"
#include "http/mime_sniff.hpp"
#include "http/mime_types.hpp"
#include "http/url.hpp"
#include "util/buffer_pool.hpp"
#include "util/loop_service.hpp"
#include "util/os_file.hpp"
#include "util/text.hpp"

namespace tc::http {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kIndex = "/index.html";
// Bodies up to this size are read whole and leave with the header in one write; a zero-copy
// send would cost a second system call for no gain.
constexpr std::uint64_t kInMemory = 64 * 1024;

awaitable<void> openError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR)
    co_await fileServerError(w, 404, "404 page not found");
  else if (err == EACCES || err == EPERM)
    co_await fileServerError(w, 403, "403 Forbidden");
  else
    co_await fileServerError(w, 500, "500 Internal Server Error");
}

// A relative reference to one name: escaped, and behind "./" when a colon in the first
// segment would otherwise read as a scheme.
std::string relativeRef(std::string_view name) {
  std::string ref = escapePath(name);
  auto colon = ref.find(':');
  if (colon != std::string::npos && colon < ref.find('/')) ref.insert(0, "./");
  return ref;
}

void redirect(ResponseWriter& w, const Request& req, std::string target) {
  if (!req.rawQuery.empty()) target.append("?").append(req.rawQuery);
  w.header().set("Location", target);
  w.writeHeader(301);
}

// Where file bytes go: the zero-copy sender for large stretches, else w in bounded chunks.
class BodySink {
 public:
  BodySink(ResponseWriter& w, FileSender* sender) : w(w), sender(sender) {}

  // False when the region could not be sent whole (client gone, or the file shrank).
  awaitable<bool> send(int fd, std::uint64_t offset, std::uint64_t count) {
    if (sender != nullptr && count > kInMemory) {
      IoResult r = co_await sender->sendFile(fd, offset, count);
      senderBytes += r.bytes;
      co_return !r.ec && r.bytes == count;
    }
    while (count > 0) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, kChunk)));
      ssize_t n = readAt(fd, chunk.data(), chunk.size(), offset);
      if (n <= 0) co_return false;
      IoResult r = co_await w.write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      if (r.ec) co_return false;
      offset += static_cast<std::uint64_t>(n);
      count -= static_cast<std::uint64_t>(n);
    }
    co_return true;
  }

  std::uint64_t senderBytes = 0;

 private:
  ResponseWriter& w;
  FileSender* sender;
  std::string chunk;
};

std::string randomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string b(32, '0');
  for (std::size_t i = 0; i < b.size(); i += 16) {
    std::uint64_t v = rng();
    for (std::size_t j = 0; j < 16; ++j, v >>= 4) b[i + j] = hex[v & 15];
  }
  return b;
}

void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  if (h.has("Etag")) h.remove("Last-Modified");
  w.writeHeader(304);
}

void setLastModified(Headers& h, std::time_t modTime) {
  if (modTime > 0) h.set("Last-Modified", HTTPTime(modTime).view());
}

awaitable<void> serveListing(ResponseWriter& w, const Request& req, const std::string& path,
                             const struct stat& st) {
  Headers& h = w.header();
  setLastModified(h, st.st_mtime);
  // A listing has no entity tag; only If-Modified-Since applies.
  if (const std::string* ims = req.headers.find("If-Modified-Since");
      ims && st.st_mtime > 0 && (req.method == "GET" || req.method == "HEAD")) {
    if (auto t = parseHTTPTime(*ims); t && st.st_mtime <= *t) {
      writeNotModified(w);
      co_return;
    }
  }

  std::vector<std::pair<std::string, bool>> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    entries.emplace_back(it->path().filename().string(), it->is_directory(typeEc));
  }
  if (ec) {
    co_await fileServerError(w, 500, "Error reading directory");
    co_return;
  }
  std::sort(entries.begin(), entries.end());

  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& [name, isDir] : entries) {
    if (isDir) name.push_back('/');
    body.append("<a href=\"").append(htmlEscape(relativeRef(name))).append("\">");
    body.append(htmlEscape(name)).append("</a>\n");
  }
  body.append("</pre>\n");
  h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  if (req.method != "HEAD") co_await w.write(body);
}

// What goes out: one region of the file, or several, each behind its part header.
struct Part {
  std::string head;
  ByteRange range;
};
struct Body {
  boost::container::small_vector<Part, 1> parts;
  std::string closing;
  int status = 200;
};

// The body for the ranges asked (none: the whole file), with the fields that describe it. Not
// in the coroutine below, whose frame would hold every temporary string of it.
Body planBody(Headers& h, const RangeSet& ranges, std::int64_t size, std::string_view type) {
  Body body;
  std::uint64_t length = 0;
  if (ranges.kind == RangeSet::Kind::Whole) {
    body.parts.push_back({{}, {0, size}});
    length = static_cast<std::uint64_t>(size);
  } else if (ranges.ranges.size() == 1) {
    body.status = 206;
    body.parts.push_back({{}, ranges.ranges.front()});
    h.set("Content-Range", ranges.ranges.front().contentRange(size));
    length = static_cast<std::uint64_t>(ranges.ranges.front().length);
  } else {
    body.status = 206;
    const std::string boundary = randomBoundary();
    for (const ByteRange& r : ranges.ranges) {
      std::string head = body.parts.empty() ? "--" : "\r\n--";
      head.append(boundary).append("\r\nContent-Range: ").append(r.contentRange(size));
      if (!type.empty()) head.append("\r\nContent-Type: ").append(type);
      head.append("\r\n\r\n");
      length += head.size() + static_cast<std::uint64_t>(r.length);
      body.parts.push_back({std::move(head), r});
    }
    body.closing = "\r\n--" + boundary + "--\r\n";
    length += body.closing.size();
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  if (!h.has("Content-Encoding")) h.set("Content-Length", std::to_string(length));
  return body;
}

// The answer's type: the one the handler set (copied into `setType`, as fields move), else a
// view of the static table by extension or by sniffing the content, which is then set. Not in
// the coroutine below: the sniff buffer would swell its frame past Asio's recycling.
std::string_view contentTypeOf(Headers& h, std::string& setType, int fd, std::string_view name,
                               const std::string_view* whole) {
  if (const std::string* set = h.find("Content-Type")) {
    setType = *set;
    return setType;
  }
  std::string_view type = typeByExtension(extensionOf(name));
  if (type.empty()) {
    if (whole) {
      type = sniffContentType(*whole);
    } else {
      char head[kSniffLength];
      ssize_t n = readAt(fd, head, sizeof head, 0);
      type = sniffContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
  }
  h.set("Content-Type", type);
  return type;
}

// A regular file's answer. name decides the content type by extension.
awaitable<std::uint64_t> serveContent(ResponseWriter& w, FileSender* sender, const Request& req,
                                      int fd, const struct stat& st, std::string_view name,
                                      const std::string* cached = nullptr) {
  Headers& h = w.header();
  const std::time_t modTime = st.st_mtime;
  const auto size = static_cast<std::int64_t>(st.st_size);
  setLastModified(h, modTime);

  // A copy: setting fields below may move the stored value.
  const std::string tag(h.get("Etag"));
  switch (evaluatePreconditions(req.headers, req.method, tag, modTime)) {
    case Precondition::Failed:
      w.writeHeader(412);
      co_return 0;
    case Precondition::NotModified:
      writeNotModified(w);
      co_return 0;
    case Precondition::Proceed:
      break;
  }

  // A small file is read once, for sniffing and for sending alike, into one of the loop's
  // scratch buffers.
  static_assert(kInMemory <= BufferPool::kSize);
  std::optional<BufferPool::Lease> buffer;
  std::string_view whole;
  bool haveWhole = false;
  if (cached) {
    whole = *cached;
    haveWhole = true;
  } else if (static_cast<std::uint64_t>(size) <= kInMemory) {
    buffer.emplace(req.services.get<BufferPool>(co_await asio::this_coro::executor).take());
    ssize_t n = readAt(fd, buffer->data(), static_cast<std::size_t>(size), 0);
    if (n < 0) {
      co_await fileServerError(w, 500, "500 Internal Server Error");
      co_return 0;
    }
    whole = std::string_view(buffer->data(), static_cast<std::size_t>(n));
    haveWhole = n == size;
  }

  std::string setType;
  const std::string_view type = contentTypeOf(h, setType, fd, name, haveWhole ? &whole : nullptr);

  h.set("Accept-Ranges", "bytes");
  RangeSet ranges;
  if (const std::string* range = req.headers.find("Range");
      range && ifRangeAllows(req.headers, tag, modTime))
    ranges = parseRange(*range, size);

  if (ranges.kind == RangeSet::Kind::Unsatisfiable) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    co_await fileServerError(w, 416, "Range Not Satisfiable");
    co_return 0;
  }

  const Body body = planBody(h, ranges, size, type);
  w.writeHeader(body.status);
  if (req.method == "HEAD") co_return 0;

  BodySink sink(w, sender);
  for (const Part& p : body.parts) {
    if (!p.head.empty() && (co_await w.write(p.head)).ec) co_return sink.senderBytes;
    const auto offset = static_cast<std::uint64_t>(p.range.start);
    const auto count = static_cast<std::uint64_t>(p.range.length);
    bool ok;
    if (haveWhole) {
      ok = !(co_await w.write(whole.substr(offset, count))).ec;
    } else {
      ok = co_await sink.send(fd, offset, count);
    }
    if (!ok) {
      // The announced length can no longer be met: the client must not take this as whole.
      w.abort();
      co_return sink.senderBytes;
    }
  }
  if (!body.closing.empty()) co_await w.write(body.closing);
  co_return sink.senderBytes;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

OpenedFile openFile(const std::string& path) {
  OpenedFile f;
  // Non-blocking so that a FIFO in the tree cannot stall the event loop; regular files and
  // directories read as usual.
  f.fd = FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f.fd.ok()) {
    f.err = errno;
  } else if (::fstat(f.fd.get(), &f.st) != 0) {
    f.err = errno;
    f.fd = FileHandle(-1);
  }
  return f;
}

OpenedFile openFile(FileCache& cache, const std::string& path) {
  OpenedFile f;
  if (::stat(path.c_str(), &f.st) != 0) {
    f.err = errno;  // what the open would have said: the path does not lead to a file
    return f;
  }
  if (S_ISREG(f.st.st_mode) && (f.content = cache.find(path, f.st))) return f;
  f = openFile(path);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (!f.ok() || !FileCache::worthKeeping(f.st, now)) return f;
  std::string bytes(static_cast<std::size_t>(f.st.st_size), '\0');
  if (readAt(f.fd.get(), bytes.data(), bytes.size(), 0) == f.st.st_size)
    f.content = cache.keep(path, f.st, std::move(bytes));
  return f;
}

awaitable<void> fileServerError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.header();
  h.remove("Cache-Control");
  h.remove("Content-Encoding");
  h.remove("Etag");
  h.remove("Last-Modified");
  co_await plainError(w, status, message);
}

awaitable<std::uint64_t> serveFile(ResponseWriter& w, FileSender* sender, const Request& req,
                                   const std::string& path) {
  OpenedFile f;
  if (!req.path.ends_with(kIndex)) f = openFile(path);  // the redirect needs no file
  co_return co_await serveFile(w, sender, req, path, std::move(f));
}

awaitable<std::uint64_t> serveFile(ResponseWriter& w, FileSender* sender, const Request& req,
                                   const std::string& path, OpenedFile f) {
  if (req.path.ends_with(kIndex)) {
    redirect(w, req, "./");
    co_return 0;
  }
  if (f.err != 0) {
    co_await openError(w, f.err);
    co_return 0;
  }

  if (S_ISDIR(f.st.st_mode)) {
    if (!req.path.ends_with('/')) {
      std::string_view last = req.path;
      last.remove_prefix(last.rfind('/') + 1);
      redirect(w, req, relativeRef(last) + "/");
      co_return 0;
    }
    std::string indexPath = path + std::string(kIndex);
    OpenedFile index = openFile(indexPath);
    if (index.err == 0 && S_ISREG(index.st.st_mode)) {
      co_return co_await serveContent(w, sender, req, index.fd.get(), index.st, indexPath);
    }
    co_await serveListing(w, req, path, f.st);
    co_return 0;
  }
  if (!S_ISREG(f.st.st_mode)) {
    // Devices, sockets and pipes are not content.
    co_await fileServerError(w, 403, "403 Forbidden");
    co_return 0;
  }
  co_return co_await serveContent(w, sender, req, f.fd.get(), f.st, path, f.content.get());
}

}  // namespace tc::http
