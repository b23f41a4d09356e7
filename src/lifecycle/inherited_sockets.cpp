/*
 * Carries listening sockets and other descriptors from one server process to its successor as text
 * in an environment variable. The old process formats the set; the new one takes it from the
 * environment, adopts the listeners and finally reports that it is ready. The text has the form
 * name=fd,fd with entries joined by ";", and -1 stands for a single descriptor that is absent.
 */
#include "lifecycle/inherited_sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace tc {
namespace {

void appendList(std::string& out, std::string_view name, const std::vector<int>& fds) {
  if (!out.empty()) out.push_back(';');
  out.append(name).push_back('=');
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (i) out.push_back(',');
    out.append(std::to_string(fds[i]));
  }
}

std::optional<int> parseFd(std::string_view text) {
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // The whole text must be one number: "", "3x" and "-1" are all refused.
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0) return std::nullopt;
  return fd;
}

}  // namespace

std::vector<int> InheritedSockets::all() const {
  std::vector<int> out = http;
  out.insert(out.end(), https.begin(), https.end());
  for (int fd : {ops, lock, ready})
    if (fd >= 0) out.push_back(fd);
  return out;
}

std::string formatInherited(const InheritedSockets& s) {
  std::string out;
  // Written even when the list is empty: http {3,4}, no https and ops 7 give
  // "http=3,4;https=;ops=7", which parseInherited reads back.
  appendList(out, "http", s.http);
  appendList(out, "https", s.https);
  for (auto [name, fd] : std::initializer_list<std::pair<const char*, int>>{
           {"ops", s.ops}, {"lock", s.lock}, {"ready", s.ready}})
    if (fd >= 0) appendList(out, name, {fd});
  return out;
}

// One bad entry discards the whole set. If a name is repeated, the later entry replaces the
// earlier.
std::optional<InheritedSockets> parseInherited(std::string_view text) {
  InheritedSockets s;
  while (!text.empty()) {
    std::size_t semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = part.substr(0, eq);
    std::vector<int> fds;
    for (std::string_view list = part.substr(eq + 1); !list.empty();) {
      std::size_t comma = list.find(',');
      auto fd = parseFd(list.substr(0, comma));
      if (!fd) return std::nullopt;
      fds.push_back(*fd);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    // The two lists may hold any number of descriptors, even none; the other names need exactly
    // one.
    if (name == "http") s.http = std::move(fds);
    else if (name == "https") s.https = std::move(fds);
    else if (fds.size() != 1) return std::nullopt;
    else if (name == "ops") s.ops = fds[0];
    else if (name == "lock") s.lock = fds[0];
    else if (name == "ready") s.ready = fds[0];
    else return std::nullopt;
  }
  return s;
}

std::optional<InheritedSockets> takeInheritedFromEnvironment() {
  const char* value = std::getenv(kInheritVariable);
  if (!value) return std::nullopt;
  // Parsed before the variable is removed, because `value` points into the environment. Malformed
  // text and a missing variable both come back as nullopt.
  auto parsed = parseInherited(value);
  ::unsetenv(kInheritVariable);
  if (parsed) {
    // Not passed on to anything this process starts, unless an upgrade says so again.
    for (int fd : parsed->all()) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return parsed;
}

asio::ip::tcp::acceptor adoptListener(asio::any_io_executor ex, int fd, error_code& ec) {
  asio::ip::tcp::acceptor acceptor(ex);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ec = asio::error::bad_descriptor;
    return acceptor;
  }
  // The acceptor needs the protocol the socket was created with, so the family is read from its
  // bound address. On success the acceptor owns fd and closes it.
  acceptor.assign(addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  return acceptor;
}

void reportReady(int readyFd) {
  // Without a pipe there is nobody to tell. Otherwise readyFd is closed here and must not be used
  // again.
  if (readyFd < 0) return;
  [[maybe_unused]] auto n = ::write(readyFd, "ready\n", 6);
  ::close(readyFd);
}

}  // namespace tc
