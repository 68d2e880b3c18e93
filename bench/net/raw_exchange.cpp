// The floor under KeepAliveJsonRequest: the same loopback exchange (a 2 KB request out, a
// 2 KB JSON reply back, one kept-alive connection, the server on its own thread) made with
// bare system calls and no library at all. The CPU column is what the client thread's
// kernel work costs on this machine; KeepAliveJsonRequest minus this is what is ours.
//
//   RawLoopbackExchange/0: sendmsg, epoll_wait until the reply, recvmsg.
//   RawLoopbackExchange/1/0: the same plus the calls our client made per request before its
//     timer and read were reworked (timerfd_settime, a recvmsg that finds nothing, two
//     epoll_wait(0)), to price them.
//   RawLoopbackExchange/x/1: against the test kit's fake server (the server of
//     KeepAliveJsonRequest) instead of a bare server thread, with the same reply bytes.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "support/fake_server.hpp"
#include "thread_times.hpp"

namespace {

class RawDescriptor {
 public:
  explicit RawDescriptor(int descriptor) : descriptor_(descriptor) {
    if (descriptor_ < 0) throw std::runtime_error(std::string("raw exchange: ") + std::strerror(errno));
  }
  ~RawDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  RawDescriptor(const RawDescriptor&) = delete;
  RawDescriptor& operator=(const RawDescriptor&) = delete;
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

void check_raw(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("raw exchange: ") + what + ": " + std::strerror(errno));
}

// Reads requests of exactly `request_size` bytes and answers each with `reply`, until the
// client hangs up.
void serve_raw(int connection, std::size_t request_size, const std::string& reply) {
  std::string request(request_size, '\0');
  for (;;) {
    std::size_t got = 0;
    while (got < request_size) {
      const ssize_t read = ::recv(connection, request.data() + got, request_size - got, 0);
      if (read <= 0) return;
      got += static_cast<std::size_t>(read);
    }
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t wrote = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
  }
}

void RawLoopbackExchange(benchmark::State& state) {
  const bool with_extra_calls = state.range(0) != 0;
  const std::string body = R"({"model":"m","input":")" + std::string(2048 - 24, 'x') + "\"}";
  const std::string head =
      "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer sk-bench\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;

  const bool against_fake_server = state.range(1) != 0;
  std::optional<vorn_test::FakeServer> fake_server;
  std::optional<RawDescriptor> listener;
  std::optional<RawDescriptor> server_side;
  std::thread server;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t address_size = sizeof(address);
  if (against_fake_server) {
    fake_server.emplace();
    fake_server->on("POST", "/v1/responses", vorn_test::FakeReply::text(body, 200, "application/json"));
    address.sin_port = htons(fake_server->port());
  } else {
    listener.emplace(::socket(AF_INET, SOCK_STREAM, 0));
    check_raw(::bind(listener->get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "bind");
    check_raw(::listen(listener->get(), 1) == 0, "listen");
    check_raw(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &address_size) == 0,
              "getsockname");
  }

  RawDescriptor client(::socket(AF_INET, SOCK_STREAM, 0));
  check_raw(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "connect");
  const int yes = 1;
  ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  if (!against_fake_server) {
    server_side.emplace(::accept(listener->get(), nullptr, nullptr));
    ::setsockopt(server_side->get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    server = std::thread([&] { serve_raw(server_side->get(), head.size() + body.size(), reply); });
  }

  // The client as an event loop holds it: non-blocking, edge-triggered, a timer descriptor
  // beside the socket.
  const int flags = ::fcntl(client.get(), F_GETFL, 0);
  check_raw(::fcntl(client.get(), F_SETFL, flags | O_NONBLOCK) == 0, "fcntl");
  RawDescriptor poller(::epoll_create1(EPOLL_CLOEXEC));
  RawDescriptor timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
  interest.data.fd = client.get();
  check_raw(::epoll_ctl(poller.get(), EPOLL_CTL_ADD, client.get(), &interest) == 0, "epoll_ctl");
  interest.events = EPOLLIN | EPOLLERR;
  interest.data.fd = timer.get();
  check_raw(::epoll_ctl(poller.get(), EPOLL_CTL_ADD, timer.get(), &interest) == 0, "epoll_ctl");

  std::string room(16 * 1024, '\0');
  std::size_t received = 0;
  const ThreadCpuTimes before = thread_cpu_times();
  for (auto _ : state) {
    if (with_extra_calls) {
      epoll_event ignored[8];
      ::epoll_wait(poller.get(), ignored, 8, 0);
    }
    std::array<iovec, 2> pieces{iovec{const_cast<char*>(head.data()), head.size()},
                                iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    check_raw(::sendmsg(client.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(head.size() + body.size()),
              "sendmsg");
    if (with_extra_calls) {
      itimerspec expiry{};
      expiry.it_value.tv_sec = 600;
      ::timerfd_settime(timer.get(), 0, &expiry, nullptr);
    }
    std::size_t got = 0;
    if (with_extra_calls) {
      // Usually finds nothing yet; the reply may have come already, though.
      const ssize_t early = ::recv(client.get(), room.data(), room.size(), MSG_DONTWAIT);
      if (early > 0) got = static_cast<std::size_t>(early);
    }
    while (got < reply.size()) {
      epoll_event events[8];
      if (::epoll_wait(poller.get(), events, 8, -1) < 0 && errno != EINTR) check_raw(false, "epoll_wait");
      for (;;) {
        iovec into{room.data(), room.size()};
        msghdr reading{};
        reading.msg_iov = &into;
        reading.msg_iovlen = 1;
        const ssize_t read = ::recvmsg(client.get(), &reading, 0);
        if (read > 0) {
          got += static_cast<std::size_t>(read);
          if (got >= reply.size()) break;
          continue;
        }
        check_raw(read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK), "recvmsg");
        break;
      }
    }
    received += got;
    if (with_extra_calls) {
      epoll_event ignored[8];
      ::epoll_wait(poller.get(), ignored, 8, 0);
    }
  }
  ::shutdown(client.get(), SHUT_RDWR);
  if (server.joinable()) server.join();
  const ThreadCpuTimes after = thread_cpu_times();
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["user_us"] = (after.user_us - before.user_us) / iterations;
  state.counters["system_us"] = (after.system_us - before.system_us) / iterations;
  state.SetItemsProcessed(state.iterations());
  state.counters["reply_bytes"] =
      benchmark::Counter(static_cast<double>(received) / static_cast<double>(state.iterations()));
}
BENCHMARK(RawLoopbackExchange)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->MinTime(2.0);

}  // namespace
