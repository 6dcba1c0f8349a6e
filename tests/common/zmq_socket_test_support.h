// Owners of a test's plain ZeroMQ context and sockets. A socket left open keeps its context's
// end (zmq_ctx_term) waiting for it, so a test that stops at a failed assertion would hang
// there; these close on every path, with linger 0, so nothing queued holds the end up either.
//
//   coretest::ZmqContext context;
//   coretest::ZmqSocket socket(context.get(), ZMQ_DEALER);
//   ASSERT_TRUE(socket);  // closed however the test ends, before the context goes
#pragma once

#include <zmq.h>

#include <utility>

namespace coretest {

// One context; ended with its owner, after the sockets declared after it.
class ZmqContext {
 public:
  ZmqContext() : context_(zmq_ctx_new()) {}
  ~ZmqContext() {
    if (context_ != nullptr) zmq_ctx_term(context_);
  }
  ZmqContext(const ZmqContext&) = delete;
  ZmqContext& operator=(const ZmqContext&) = delete;
  void* get() const { return context_; }

 private:
  void* context_;
};

// One socket of the given type, linger 0; null (false) when it could not be made.
class ZmqSocket {
 public:
  ZmqSocket() = default;
  ZmqSocket(void* context, int type)
      : socket_(context != nullptr ? zmq_socket(context, type) : nullptr) {
    if (socket_ == nullptr) return;
    const int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
  }
  ~ZmqSocket() { close(); }
  ZmqSocket(ZmqSocket&& other) noexcept : socket_(std::exchange(other.socket_, nullptr)) {}
  ZmqSocket& operator=(ZmqSocket&& other) noexcept {
    if (this != &other) {
      close();
      socket_ = std::exchange(other.socket_, nullptr);
    }
    return *this;
  }
  ZmqSocket(const ZmqSocket&) = delete;
  ZmqSocket& operator=(const ZmqSocket&) = delete;

  void* get() const { return socket_; }
  explicit operator bool() const { return socket_ != nullptr; }
  void close() {
    if (socket_ != nullptr) zmq_close(socket_);
    socket_ = nullptr;
  }

 private:
  void* socket_ = nullptr;
};

}  // namespace coretest
