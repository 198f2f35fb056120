#pragma once

// Runs a program (such as the store test helper, ZELVO_STORE_TEST_HELPER) as a child process whose
// standard output comes back through a pipe, one line per report.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace zelvo::session::test_support {

class HelperProcess {
 public:
  HelperProcess(std::string program, std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> full{std::move(program)};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~HelperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // The complete lines that arrive until `deadline` or the end of the output, or until `enough`
  // of them have come.
  std::vector<std::string> lines_until(std::chrono::steady_clock::time_point deadline,
                                       std::size_t enough = std::numeric_limits<std::size_t>::max()) {
    std::vector<std::string> lines;
    for (;;) {
      take_lines(lines);
      if (lines.size() >= enough) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) continue;
      char buffer[4096];
      const auto n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        eof_ = true;
      } else {
        pending_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    take_lines(lines);
    return lines;
  }

  // Every line until the child closes its output.
  std::vector<std::string> all_lines() { return lines_until(std::chrono::steady_clock::time_point::max()); }

  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  // The exit status as waitpid reports it.
  std::optional<int> wait() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }

 private:
  void take_lines(std::vector<std::string>& lines) {
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      lines.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::string pending_;
};

}  // namespace zelvo::session::test_support
