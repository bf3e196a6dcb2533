// The tunnel's forwarder where only Linux lets a test take every descriptor
// of the process (a lowered RLIMIT_NOFILE).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/loopback.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using namespace tw::tunnel;

namespace {

// Running out of descriptors does not end the forwarder: the connection
// that could not be accepted then is accepted once descriptors are free
// again (here: closed at once, as the tunnel has no network), and so are
// later ones.
TEST(Tunnel, ForwarderOutlivesRunningOutOfDescriptors) {
  auto t = NewWireGuard();
  auto l = t->StartProxy("10.99.0.1:7777");
  ASSERT_TRUE(l.has_value());
  int early = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(early, 0);

  // Use up every descriptor the process may have (below a lowered limit).
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) >= 0) highest = fd;
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4096; ++i) {
    int fd = dup(early);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_LT(dup(early), 0);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((*l)->Port());
  ASSERT_EQ(connect(early, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The accept loop meets the shortage on this connection.
  std::this_thread::sleep_for(300ms);
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

  pollfd pfd{early, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "the connection was never accepted";
  char b;
  EXPECT_EQ(recv(early, &b, 1, 0), 0);
  close(early);
  auto later = tw::testing::ConnectLoopback((*l)->Port());
  ASSERT_TRUE(later.valid());
  uint8_t one[1];
  EXPECT_EQ(tw::testing::ReceiveWithin(later.get(), one, 5s), 0);
}

}  // namespace
