#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

#include "util/asio.hpp"

namespace tc {

// What a running server hands to the copy that replaces it on an upgrade: its listening
// sockets (shared, so no connection waiting in a backlog is lost), its instance lock, and a
// pipe on which the successor reports that it serves.
struct InheritedSockets {
  std::vector<int> http;
  std::vector<int> https;
  int ops = -1;
  int lock = -1;
  int ready = -1;

  // Every descriptor, for the spawn to keep open.
  std::vector<int> all() const;
};

// The environment variable that carries them, e.g. "http=3,4;https=5,6;ops=7;lock=8;ready=9".
inline constexpr const char* kInheritVariable = "TC_INHERITED_FDS";

std::string formatInherited(const InheritedSockets& s);
std::optional<InheritedSockets> parseInherited(std::string_view text);

// Reads and removes the variable, so nothing this process starts inherits it by accident.
std::optional<InheritedSockets> takeInheritedFromEnvironment();

// An acceptor on an inherited listening socket; closed (with ec set) when fd is none.
asio::ip::tcp::acceptor adoptListener(asio::any_io_executor ex, int fd, error_code& ec);

// Tells the predecessor that this process serves; closes the pipe.
void reportReady(int readyFd);

}  // namespace tc
