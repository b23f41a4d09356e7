#pragma once
// Stream reads that know when they drained the socket.
//
// Asio tries each read at once and waits for the socket only after the attempt finds nothing.
// On a keep-alive connection whose peer is still at work (an upstream on the request just sent,
// a client taking in its answer) that attempt nearly always finds nothing: one EAGAIN syscall
// per read. On a socket with TCP_INQ on (enableDrainHint), the kernel tells with every read how
// much is left, and counts a received end of input as something left. A read that left nothing
// is marked exhausted, as Asio marks one that found the end of input: the reactor then waits for
// the next readiness edge before reading again. Nothing is missed: whatever arrives later raises
// that edge, and the edge lets the next read try at once again. Sockets without the option
// (and peeks) read as before.
//
// This replaces Asio 1.81's operation for single-buffer socket reads. Another Asio version
// may read differently: look again before widening the version test.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/socket_base.hpp>  // the operation header below needs it first
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/version.hpp>

#include <cerrno>
#include <cstring>

namespace tc {

// Asks the kernel to report with each read what is left on the socket. Set on a listening
// socket, it holds for the connections accepted from it.
inline void enableDrainHint(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

}  // namespace tc

#if BOOST_VERSION == 108100 && !defined(BOOST_ASIO_HAS_IO_URING)
namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<mutable_buffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const mutable_buffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!stream || o->flags_ != 0) {
      if (!socket_ops::non_blocking_recv1(o->socket_, o->buffers_.data(), o->buffers_.size(),
                                          o->flags_, stream, o->ec_, o->bytes_transferred_))
        return not_done;
      return stream && o->bytes_transferred_ == 0 ? done_and_exhausted : done;
    }
    iovec iov{o->buffers_.data(), o->buffers_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do n = ::recvmsg(o->socket_, &msg, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0) {
      o->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    o->ec_ = boost::system::error_code();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int left;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      return left == 0 ? done_and_exhausted : done;
    }
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  mutable_buffer buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
