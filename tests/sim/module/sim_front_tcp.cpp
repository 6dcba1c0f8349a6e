#include "sim_front_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim_module_program.h"

namespace kvsim {

namespace {

constexpr int kListenBacklog = 4;

}  // namespace

TcpTransport::~TcpTransport() {
  drop(DropMode::Close);
  if (listen_ >= 0) close(listen_);
}

bool TcpTransport::open(std::string* error) {
  if (!listenOnPort(error)) return false;
  say("PORT " + std::to_string(port_));
  return true;
}

bool TcpTransport::accept() {
  // Returns false when no connection is waiting or when accepting fails.
  int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // split bytes go out apart
  data_ = fd;
  return true;
}

void TcpTransport::drop(DropMode mode) {
  away_ = true;  // also without a connection: nobody is accepted until comeBack
  if (data_ < 0) return;
  if (mode == DropMode::Reset) {
    // Linger on with a zero timeout makes the close send a reset instead of an orderly end.
    linger abort{1, 0};
    setsockopt(data_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    // Close mode: shut down both directions before closing, so the host sees an orderly end.
    shutdown(data_, SHUT_RDWR);
  }
  close(data_);
  data_ = -1;
}

// With the listener closed, a host's connect attempt is refused until `comeBack`.
void TcpTransport::refuseConnections() {
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
}

bool TcpTransport::comeBack() {
  // Binds `port_` again, which is the port taken first, so a host reconnects to the same number.
  if (listen_ < 0) {
    std::string error;
    if (!listenOnPort(&error)) {
      complain(error);
      return false;
    }
  }
  away_ = false;  // the listener is accepted from again
  return true;
}

ssize_t TcpTransport::write(const uint8_t* data, size_t length) {
  // `MSG_NOSIGNAL` turns a vanished peer into an error return instead of `SIGPIPE`; on this
  // non-blocking socket the call may also send only part of the data, or none.
  return send(data_, data, length, MSG_NOSIGNAL);
}

bool TcpTransport::listenOnPort(std::string* error) {
  // Not blocking: accept() only takes a connection that is already there.
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets the port be bound again at once after the last listener on it closed.
  if (listen_ >= 0) setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  socklen_t length = sizeof address;
  // A failure at any step closes the socket and leaves `listen_` at -1.
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_, kListenBacklog) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(errno);
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
    return false;
  }
  // Takes the port actually bound: with `port_` 0, the kernel picks a free one and it is kept for
  // every later `comeBack`.
  port_ = ntohs(address.sin_port);
  return true;
}

}  // namespace kvsim
