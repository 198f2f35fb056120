#pragma once

// A program run by a test as a child process in a process group of its own, killed with its
// whole group when the object goes. Its standard input and output are pipes that the test takes
// over (for a transport, say); its error output goes to a file that a failing test can show.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace zelvo_testing {

class ChildProcess {
 public:
  enum class Stdio {
    // Standard input and output are pipes (take_stdin, take_stdout).
    Piped,
    // Standard input reads nothing; standard output goes to the log file as well.
    Logged,
  };

  // Starts `argv[0]` (a path, not looked up) with `argv`, the test's environment and `extra_env`
  // ("NAME=value" entries, which win over the inherited ones). Throws when it cannot start.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env, std::filesystem::path log_file,
               Stdio stdio = Stdio::Piped)
      : log_file_(std::move(log_file)) {
    const int log_fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) throw std::runtime_error("cannot open " + log_file_.string() + ": " + std::strerror(errno));
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (stdio == Stdio::Piped && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) {
      ::close(log_fd);
      throw std::runtime_error(std::string("pipe2 failed: ") + std::strerror(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdio == Stdio::Piped) {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& extra : extra_env) replaced = replaced || extra.starts_with(name);
      if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    const int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(log_fd);
    if (stdio == Stdio::Piped) {
      ::close(in[0]);
      ::close(out[1]);
      stdin_ = in[1];
      stdout_ = out[0];
    }
    if (rc != 0) {
      pid_ = -1;
      close_fds();
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
  }

  ~ChildProcess() {
    kill();
    close_fds();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The write end of the child's standard input and the read end of its standard output; the
  // caller owns what it takes (-1 once taken, or without pipes).
  int take_stdin() { return std::exchange(stdin_, -1); }
  int take_stdout() { return std::exchange(stdout_, -1); }

  // The exit status as waitpid reports it once the child has ended; none while it runs.
  std::optional<int> exit_status() {
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
      }
    }
    return status_;
  }

  // Ends the child and everything it started, and waits for it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
    pid_ = -1;
  }

  // What the child wrote to its log so far.
  std::string log_text() const {
    std::ifstream in(log_file_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void close_fds() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    if (stdout_ >= 0) ::close(std::exchange(stdout_, -1));
  }

  std::filesystem::path log_file_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace zelvo_testing
