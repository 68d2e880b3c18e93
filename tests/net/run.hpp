#pragma once
// Runs one coroutine to its end and returns its result (or rethrows its exception), so
// a test reads top to bottom. Every call of `run` runs on the same io_context, which lives
// as long as the program, so pooled connections stay usable from one call to the next;
// `run_on` takes the io_context of a test that needs several.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vorn_net_test {

inline boost::asio::io_context& test_io() {
  static auto* io = new boost::asio::io_context();  // never destroyed: clients may outlive a test
  return *io;
}

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return run_on(test_io(), std::move(task));
}

}  // namespace vorn_net_test
