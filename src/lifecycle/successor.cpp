#include "lifecycle/successor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <variant>
#include <vector>

#include "util/os_file.hpp"

extern char** environ;

namespace tc {
namespace {

// Why a child that did not report ready is gone (or that it was stopped).
std::string exitText(pid_t pid, bool stopped) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "lost track of the new process";
  if (stopped) return "the new process did not report ready in time";
  if (WIFEXITED(status)) return "the new process exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("the new process was killed by signal ") + ::strsignal(WTERMSIG(status));
  return "the new process ended";
}

}  // namespace

awaitable<SuccessorResult> startSuccessor(InheritedSockets sockets,
                                          std::chrono::milliseconds limit) {
  // After a package upgrade replaced the file, the new one is at the same path.
  const std::string path = executableLinkTarget(AT_FDCWD, "/proc/self/exe");
  if (path.empty()) co_return SuccessorResult{-1, "cannot tell where the executable is"};
  std::array<int, 2> pipe{-1, -1};
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0)
    co_return SuccessorResult{-1, "pipe: " + errnoText(errno)};
  UniqueFd readEnd(pipe[0]);
  UniqueFd writeEnd(pipe[1]);
  sockets.ready = writeEnd.get();

  // The child keeps exactly the listed descriptors: dup2 onto itself clears close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : sockets.all()) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(kInheritVariable)) env.emplace_back(*e);
  env.push_back(std::string(kInheritVariable) + "=" + formatInherited(sockets));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path, arg1 = "start";
  std::array<char*, 3> argv{arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) co_return SuccessorResult{-1, "start " + path + ": " + errnoText(rc)};
  writeEnd.close();  // now only the child holds it: its end, or its death, ends our read

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor reader(ex, ::dup(readEnd.get()));
  asio::steady_timer timer(ex, limit);
  std::array<char, 6> word{};
  using namespace asio::experimental::awaitable_operators;
  // Built outside the co_await: g++ 12 destroys temporaries of a co_await expression twice
  // when the suspended frame is destroyed.
  auto race = asio::async_read(reader, asio::buffer(word), asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await std::move(race);
  if (first.index() == 0) {
    auto [ec, n] = std::get<0>(first);
    if (!ec && std::string_view(word.data(), n) == "ready\n") co_return SuccessorResult{pid, {}};
    co_return SuccessorResult{-1, exitText(pid, false)};
  }
  ::kill(pid, SIGKILL);
  co_return SuccessorResult{-1, exitText(pid, true)};
}

}  // namespace tc
