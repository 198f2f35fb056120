// A second program for the child-process tests: starts `sleep 1000` as its own child, prints that
// child's pid on one line and then waits to be killed.

#include <unistd.h>

#include <cstdio>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/child_process.hpp"

namespace {

boost::asio::awaitable<void> start_sleeper(boost::asio::any_io_executor executor, std::optional<platform::ChildProcess>* child) {
  platform::ChildProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args.push_back("1000");
  auto started = co_await platform::ChildProcess::spawn(executor, std::move(spec));
  if (!started) {
    std::printf("error %s\n", started.error().message().c_str());
  } else {
    std::printf("%d\n", static_cast<int>(started->pid()));
    child->emplace(std::move(*started));
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  boost::asio::io_context io;
  std::optional<platform::ChildProcess> child;
  boost::asio::co_spawn(io, start_sleeper(io.get_executor(), &child), boost::asio::detached);
  io.run();
  if (!child) return 1;
  for (;;) ::pause();
}
