/*
 * Produces the HTML answers for requests the proxy cannot serve. sendError looks for a page in the
 * site's own directory, read through readRegularFile, and falls back to renderErrorPage, which
 * builds a self-contained card styled by lookFor. sendBodyTooLarge counts the refusal, words the
 * message and then takes the same path with status 413. No state is kept between calls.
 */
#include "proxy/error_pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "util/metrics.hpp"
#include "util/version.hpp"

namespace tc {
namespace {

// Both views point at string literals, so copies stay valid for the whole run; text built at run
// time would dangle here.
struct CardLook {
  std::string_view colour;
  std::string_view icon;
};

// Colours must keep the six-digit #rrggbb form, because renderErrorPage appends two alpha digits
// to them.
CardLook lookFor(int status) {
  switch (status) {
    case 502: return {"#ef4444", "\u26A0\uFE0F"};
    case 503: return {"#f59e0b", "\u23F3"};
    case 403: return {"#dc2626", "\U0001F6AB"};
    case 404: return {"#64748b", "\U0001F50D"};
    case 429: return {"#f59e0b", "\u23F1\uFE0F"};
    case 413: return {"#dc2626", "\U0001F4E6"};
    default: return {"#64748b", "\u274C"};
  }
}

// The whole regular file, or nothing when it cannot be read. O_NONBLOCK keeps a FIFO placed
// in the directory from stalling the open.
std::optional<std::string> readRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file tested is the one read. A directory
  // can be opened read-only too and is turned away here.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    // The size is only a hint: the loop reads to end of file, so a file that grows meanwhile still
    // fits.
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        // Set only at end of file, so a read error midway yields nothing instead of a truncated
        // page. An empty file yields an empty string, which is not the same as nothing.
        out = std::move(data);
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string renderErrorPage(int status, std::string_view title, std::string_view message,
                            std::string_view domain) {
  const CardLook look = lookFor(status);
  const std::string code = std::to_string(status);
  const std::string safeTitle = htmlEscape(title);

  std::string page;
  page.reserve(2048);
  page += "<!DOCTYPE html><html><head><meta charset=\"UTF-8\">"
          "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
  page += code;
  page += ' ';
  page += safeTitle;
  page += "</title><style>"
          "*{box-sizing:border-box;margin:0;padding:0}"
          "body{font-family:-apple-system, sans-serif;background:#0a0f1e;color:#e2e8f0;"
          "min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px}"
          ".card{background:rgba(255,255,255,.04);border:1px solid rgba(255,255,255,.08);"
          "border-radius:20px;padding:48px 40px;max-width:480px;width:100%;text-align:center}"
          ".icon{width:72px;height:72px;background:";
  page += look.colour;
  // The digits complete an eight-digit colour: #ef4444 becomes #ef444418 for the fill, about 9%
  // opaque (0x18 of 255), and #ef444440 for the border, about 25%.
  page += "18;border:2px solid ";
  page += look.colour;
  page += "40;border-radius:50%;display:flex;align-items:center;justify-content:center;"
          "font-size:32px;margin:0 auto 20px}"
          ".code{font-size:48px;font-weight:900;color:";
  page += look.colour;
  page += ";margin-bottom:8px}"
          "h1{font-size:20px;color:white;margin-bottom:12px}"
          "p{font-size:14px;color:#64748b;line-height:1.7}"
          ".domain{font-size:12px;color:#94a3b8;background:rgba(255,255,255,.04);"
          "border:1px solid rgba(255,255,255,.08);border-radius:8px;padding:6px 14px;"
          "display:inline-block;font-family:monospace;margin-top:16px}"
          ".footer{font-size:11px;color:#334155;margin-top:20px}"
          "</style></head><body><div class=\"card\"><div class=\"icon\">";
  page += look.icon;
  page += "</div><div class=\"code\">";
  page += code;
  page += "</div><h1>";
  page += safeTitle;
  page += "</h1><p>";
  // Callers pass message and domain as raw text; escaping them beforehand would do it twice.
  page += htmlEscape(message);
  page += "</p><div class=\"domain\">";
  page += htmlEscape(domain);
  page += "</div><div class=\"footer\">Powered by TallowCrest Proxy v";
  page += Version;
  page += "</div></div></body></html>";
  return page;
}

awaitable<void> sendError(http::ResponseWriter& w, const VHost* site, int status,
                          std::string_view title, std::string_view message,
                          std::string_view domain) {
  // The site's own page is read afresh each time, so edits apply without a reload.
  std::optional<std::string> body;
  if (site && !site->ErrorPageDir.empty()) {
    // Status 404 gives 404.html. Normalising works on the text alone, so /srv/a/../err becomes
    // /srv/err without consulting the disk.
    const auto file = std::filesystem::path(site->ErrorPageDir) / (std::to_string(status) + ".html");
    body = readRegularFile(file.lexically_normal().string());
  }
  // An empty page file still counts as the site's own: the card is not used and the answer goes
  // out without a body.
  if (!body) body = renderErrorPage(status, title, message, domain);

  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  // Write failures are the connection's concern; the answer is complete either way.
  if (!body->empty()) co_await w.write(*body);
}

awaitable<void> sendBodyTooLarge(http::ResponseWriter& w, const VHost* site,
                                 std::int64_t maxBodyMB, std::string_view domain) {
  metrics::countRefusal(metrics::Refusal::bodyLimit);
  // Kept as a local because sendError takes only a view, which must stay valid until the co_await
  // finishes.
  const std::string message = "Max body size: " + std::to_string(maxBodyMB) + "MB";
  co_await sendError(w, site, 413, "Payload Too Large", message, domain);
}

}  // namespace tc
