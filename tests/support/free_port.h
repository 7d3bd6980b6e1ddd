// Loopback ports for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace kiv::testing {

// A loopback port that nothing listens on and that no one else is handed
// while this process lives. A port that is bound and then closed again is
// free for anyone: the kernel may give it to a test running beside this one
// (or to an outgoing connection) before this test's daemon binds it. So the
// socket stays bound, with SO_REUSEADDR and never listening, until the
// process ends: the kernel hands a bound port to no other bind to port 0 nor
// to a connect, while a server that sets SO_REUSEADDR too (the daemon does)
// can still bind and listen on it. Connecting to it is refused until then.
inline int free_port() {
  static std::mutex mu;
  static std::vector<int> held;  // closed when the process ends
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();  // no loopback port at all: nothing below could work
  std::lock_guard lk(mu);
  held.push_back(fd);
  return ntohs(a.sin_port);
}

}  // namespace kiv::testing
