#pragma once
// A stream socket with one deadline for the connection, kept by a single timer. Setting the
// deadline only stores a time: the timer is re-armed only when the new deadline comes before the
// time it already waits for, and when it fires at a deadline that has since moved later it waits
// again. So a keep-alive connection arms its timer about once per time-out period instead of once
// per read or write, as a stream with per-operation time-outs does.
//
// When the deadline passes, the socket is closed: the pending operation, and any after it, end
// with `boost::beast::error::timeout`, as with a Beast stream whose time-out expired. Between
// operations (while a request is handled) the deadline should be cleared with `expires_never`.
//
// Only for use on one thread (the connection's event loop).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace zorv::http {

template <class Socket>
class TimedSocket {
 public:
  using executor_type = typename Socket::executor_type;
  using clock = std::chrono::steady_clock;

  explicit TimedSocket(Socket socket)
      : socket_(std::move(socket)), watch_(std::make_shared<Watch>(socket_)) {}
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;
  ~TimedSocket() {
    watch_->socket = nullptr;
    watch_->timer.cancel();
  }

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }

  // Operations from now on must end by now + `timeout`, or the socket is closed.
  void expires_after(clock::duration timeout) { expires_at(clock::now() + timeout); }
  void expires_at(clock::time_point deadline) {
    watch_->deadline = deadline;
    if (deadline < watch_->waiting_until) Watch::wait(watch_, deadline);
  }
  // No deadline until the next `expires_after`.
  void expires_never() { watch_->deadline = clock::time_point::max(); }

  // Whether the deadline passed and closed the socket.
  bool timed_out() const { return watch_->expired; }

  // Ends pending operations with `operation_aborted`; the socket stays open.
  void cancel() {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, report_timeout())(std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, report_timeout())(std::forward<Token>(token));
  }

 private:
  struct Watch {
    explicit Watch(Socket& s) : timer(s.get_executor()), socket(&s) {}

    // Waits until `when`; a wait started before it is superseded (its handler does nothing).
    static void wait(const std::shared_ptr<Watch>& self, clock::time_point when) {
      self->waiting_until = when;
      const auto generation = ++self->generation;
      self->timer.expires_at(when);
      self->timer.async_wait([self, generation](const boost::system::error_code&) {
        if (generation != self->generation || self->socket == nullptr) return;
        self->waiting_until = clock::time_point::max();
        if (self->deadline == clock::time_point::max()) return;
        if (clock::now() < self->deadline) {
          wait(self, self->deadline);
          return;
        }
        self->expired = true;
        boost::system::error_code ignored;
        self->socket->close(ignored);
      });
    }

    boost::asio::steady_timer timer;
    Socket* socket;  // null once the TimedSocket is gone
    clock::time_point deadline = clock::time_point::max();
    clock::time_point waiting_until = clock::time_point::max();  // max: the timer is not waiting
    std::size_t generation = 0;
    bool expired = false;
  };

  // Maps the error of an operation that the deadline ended to `beast::error::timeout`.
  auto report_timeout() {
    return boost::asio::deferred([watch = watch_](boost::system::error_code ec, std::size_t n) {
      if (ec && watch->expired) ec = boost::beast::error::timeout;
      return boost::asio::deferred.values(ec, n);
    });
  }

  Socket socket_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace zorv::http
