// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for the loopback stand-ins
// of the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace peld::testing {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
  sockaddr_in address{};
};

// `flags` go to socket() beside SOCK_STREAM (SOCK_CLOEXEC, say).
inline LoopbackListener listen_on_loopback(int backlog, int flags = 0) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  l.address.sin_family = AF_INET;
  l.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l.fd, reinterpret_cast<sockaddr*>(&l.address), sizeof l.address);
  ::listen(l.fd, backlog);
  socklen_t len = sizeof l.address;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.address), &len);
  l.port = ntohs(l.address.sin_port);
  return l;
}

}  // namespace peld::testing
