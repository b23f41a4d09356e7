// The pieces of the server's life cycle that need no running server: the one-instance lock and
// the description of the sockets a successor inherits.
#include <gtest/gtest.h>

#include <unistd.h>

#include "config/temp_dir.hpp"
#include "lifecycle/inherited_sockets.hpp"
#include "lifecycle/instance_lock.hpp"

namespace {
using namespace tc;

TEST(InstanceLock, OneHolderAndTheSuccessorThatInheritsIt) {
  tc::testing::TempDir dir;
  const std::string pidFile = (dir.path() / "tc.pid").string();
  InstanceLock first = InstanceLock::acquire(pidFile);
  ASSERT_EQ(first.state(), InstanceLock::State::held);
  // Another open of the file is another server.
  EXPECT_EQ(InstanceLock::acquire(pidFile).state(), InstanceLock::State::taken);
  // The same open file, handed over on an upgrade, is the same lock.
  InstanceLock successor = InstanceLock::acquire(pidFile, ::dup(first.fd()));
  EXPECT_EQ(successor.state(), InstanceLock::State::held);
  // No directory for the lock file: nothing to guard with, and the server runs.
  EXPECT_EQ(InstanceLock::acquire((dir.path() / "missing/tc.pid").string()).state(),
            InstanceLock::State::unavailable);
}

TEST(InheritedSockets, RoundTripAndRefusals) {
  InheritedSockets s;
  s.http = {3, 4};
  s.https = {5, 6};
  s.ops = 7;
  s.lock = 8;
  s.ready = 9;
  const std::string text = formatInherited(s);
  EXPECT_EQ(text, "http=3,4;https=5,6;ops=7;lock=8;ready=9");
  auto back = parseInherited(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->http, s.http);
  EXPECT_EQ(back->https, s.https);
  EXPECT_EQ(back->all(), (std::vector<int>{3, 4, 5, 6, 7, 8, 9}));

  auto partial = parseInherited("http=3;lock=4");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->ops, -1);
  EXPECT_EQ(partial->ready, -1);
  for (const char* bad : {"http=3,x", "ops=1,2", "nope=3", "http", "lock=-1", "ops=7 "})
    EXPECT_FALSE(parseInherited(bad)) << bad;
}

}  // namespace
