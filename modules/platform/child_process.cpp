#include "platform/child_process.hpp"
#include "platform/environment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ExitStatus::display() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown exit status";
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// --- the starting thread ------------------------------------------------------------------------

// The one thread that forks every child. It never ends, so the parent-death signal of a child
// fires only when the whole program goes, not when some worker thread that happened to start it
// finishes.
class Starter {
 public:
  static Starter& instance() {
    // Never destroyed: the thread must outlive every child, up to the end of the process.
    static Starter* starter = new Starter();
    return *starter;
  }

  void submit(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  Starter() { std::thread([this] { run(); }).detach(); }

  [[noreturn]] void run() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
};

// Reaps a child that was killed while nobody waits for it any more.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// --- starting one child ---------------------------------------------------------------------

// A started child until a handle takes it; one that nobody takes (its starter gave up waiting)
// is killed and reaped.
struct Started {
  Started(pid_t p, UniqueFd fd, UniqueFd i, UniqueFd o, UniqueFd e)
      : pid(p), pidfd(std::move(fd)), in(std::move(i)), out(std::move(o)), err(std::move(e)) {}
  Started(Started&& other) noexcept
      : pid(std::exchange(other.pid, -1)),
        pidfd(std::move(other.pidfd)),
        in(std::move(other.in)),
        out(std::move(other.out)),
        err(std::move(other.err)) {}
  Started& operator=(Started&& other) noexcept {
    if (this != &other) {
      drop();
      pid = std::exchange(other.pid, -1);
      pidfd = std::move(other.pidfd);
      in = std::move(other.in);
      out = std::move(other.out);
      err = std::move(other.err);
    }
    return *this;
  }
  ~Started() { drop(); }
  void drop() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      reap_in_background(pid);
    }
    pid = -1;
  }
  pid_t pid = -1;
  UniqueFd pidfd, in, out, err;
};
using StartResult = std::variant<Started, std::error_code>;

// A child just forked, before anyone knows whether its exec went through: the read end of its
// report pipe closes at exec, or first carries the errno of what failed before it.
struct Forked {
  Started child;
  UniqueFd report;
};
using ForkResult = std::variant<Forked, std::error_code>;

// A pipe whose two ends are close-on-exec and numbered 3 or higher, so that placing them on 0..2
// in the child never overwrites another one of them.
std::expected<std::pair<UniqueFd, UniqueFd>, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() < 3) {
      int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return std::unexpected(last_error());
      end = UniqueFd(moved);
    }
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

// The program path for execve: as given when it holds a slash, else the first executable file of
// that name in the environment's PATH (the system's default list without one).
std::expected<std::string, std::error_code> find_program(const ChildProcessSpec& spec) {
  if (spec.program.empty()) return std::unexpected(std::error_code(ENOENT, std::system_category()));
  if (spec.program.find('/') != std::string::npos) return spec.program;
  std::string path_list = "/usr/local/bin:/usr/bin:/bin";
  if (auto path = spec.environment.find("PATH"); path != spec.environment.end()) path_list = path->second;
  if (auto found = find_executable(spec.program, path_list)) return found->string();
  return std::unexpected(std::error_code(ENOENT, std::system_category()));
}

[[noreturn]] void write_errno_and_exit(int report_fd) {
  int error = errno;
  const char* p = reinterpret_cast<const char*>(&error);
  std::size_t left = sizeof error;
  while (left > 0) {
    ssize_t n = ::write(report_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

// Every descriptor goes, whatever flags it was opened with: the guard never execs, so close-on-exec
// would not close anything for it.
void close_every_descriptor() {
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1 << 20) max = 1 << 20;
  for (int fd = 0; fd < max; ++fd) ::close(fd);
}

// Ends the guard the way the program ended, so that the parent sees the program's own status.
[[noreturn]] void end_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  struct sigaction def {};
  def.sa_handler = SIG_DFL;
  sigemptyset(&def.sa_mask);
  ::sigaction(sig, &def, nullptr);
  ::kill(::getpid(), sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + sig);
}

// The guard's life: it waits for the program and ends like it; when the agent goes first (the
// parent-death signal, SIGTERM, arrives), it kills the whole group, itself included, so that
// nothing the program started outlives the agent. Every signal is blocked here and taken with
// sigwaitinfo, so a signal meant for the group (SIGTERM from terminate_group) reaches the program
// and leaves the guard waiting.
[[noreturn]] void guard_program(pid_t parent, pid_t program) {
  close_every_descriptor();
  const struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  sigset_t wake;
  sigemptyset(&wake);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&wake, sig);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(program, &status, WNOHANG);
    if (done == program) end_like(status);
    if (done < 0 && errno != EINTR) ::_exit(127);
    if (::getppid() != parent) {
      ::kill(0, SIGKILL);
      ::_exit(128 + SIGKILL);
    }
    siginfo_t info;
    ::sigwaitinfo(&wake, &info);
  }
}

// The program itself, in the guard's group: between fork and exec, only calls that are safe in
// the child of a threaded program.
[[noreturn]] void run_program(pid_t guard, int report_fd, const std::array<int, 3>& stdio, const char* program,
                              char* const* argv, char* const* envp, const char* working_dir) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) write_errno_and_exit(report_fd);
  if (::getppid() != guard) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  for (int target = 0; target < 3; ++target) {
    if (::dup2(stdio[static_cast<std::size_t>(target)], target) < 0) write_errno_and_exit(report_fd);
  }
  if (working_dir != nullptr && ::chdir(working_dir) != 0) write_errno_and_exit(report_fd);

  // Every descriptor above the standard three goes at exec, whatever flags it was opened with.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20) max = 1 << 20;
    for (int fd = 3; fd < max; ++fd) {
      if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::execve(program, argv, envp);
  write_errno_and_exit(report_fd);
}

// The child of the agent is a guard: the leader of a new session and process group, with the
// parent-death signal armed, that starts the program as its own child in that group. The
// parent-death signal reaches only a direct child, so the program alone would take nothing it
// started with it when the agent is killed; the guard takes the whole group.
[[noreturn]] void run_child(pid_t parent, int report_fd, const std::array<int, 3>& stdio, const char* program,
                            char* const* argv, char* const* envp, const char* working_dir) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  if (::setsid() < 0) write_errno_and_exit(report_fd);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) write_errno_and_exit(report_fd);
  // The parent may have gone before the signal was armed; then nobody would ever send it.
  if (::getppid() != parent) ::_exit(127);

  // Signals the agent ignores are back at their defaults: for the program, and for SIGCHLD, which
  // the guard must see.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      struct sigaction def {};
      def.sa_handler = SIG_DFL;
      sigemptyset(&def.sa_mask);
      ::sigaction(sig, &def, nullptr);
    }
  }

  const pid_t guard = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) write_errno_and_exit(report_fd);
  if (pid == 0) run_program(guard, report_fd, stdio, program, argv, envp, working_dir);
  guard_program(parent, pid);
}

// Forks the child; the wait for its exec is left to the caller, so that the starting thread is
// free for the next child while this one execs.
ForkResult fork_child(const ChildProcessSpec& spec) {
  auto program = find_program(spec);
  if (!program) return program.error();

  auto stdin_pipe = make_pipe();
  if (!stdin_pipe) return stdin_pipe.error();
  auto stdout_pipe = make_pipe();
  if (!stdout_pipe) return stdout_pipe.error();
  auto stderr_pipe = make_pipe();
  if (!stderr_pipe) return stderr_pipe.error();
  auto report = make_pipe();
  if (!report) return report.error();

  // Everything the child needs, built before the fork (the child may not allocate).
  std::vector<std::string> words;
  words.push_back(spec.program);
  words.insert(words.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> pairs;
  for (const auto& [name, value] : spec.environment) pairs.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& p : pairs) envp.push_back(p.data());
  envp.push_back(nullptr);
  std::string working_dir = spec.working_dir ? spec.working_dir->string() : std::string();
  const std::array<int, 3> stdio{stdin_pipe->first.get(), stdout_pipe->second.get(), stderr_pipe->second.get()};

  // Signals stay blocked across the fork, so that no handler of the parent runs in the child
  // before it has put every disposition in order.
  const pid_t parent = ::getpid();
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    run_child(parent, report->second.get(), stdio, program->c_str(), argv.data(), envp.data(),
              spec.working_dir ? working_dir.c_str() : nullptr);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::error_code(fork_errno, std::system_category());

  stdin_pipe->first.reset();
  stdout_pipe->second.reset();
  stderr_pipe->second.reset();
  report->second.reset();

  return Forked{Started{pid, UniqueFd(), std::move(stdin_pipe->second), std::move(stdout_pipe->first),
                        std::move(stderr_pipe->first)},
                std::move(report->first)};
}

// Waits on the caller's executor for the forked child's exec: the report pipe's end, or the
// errno the child wrote before it gave up (it exits then, and is reaped in the background).
boost::asio::awaitable<StartResult> await_exec(boost::asio::any_io_executor executor, Forked forked) {
  boost::asio::posix::stream_descriptor report(executor, forked.report.release());
  int child_error = 0;
  boost::system::error_code ec;
  const std::size_t got = co_await boost::asio::async_read(report, boost::asio::buffer(&child_error, sizeof child_error),
                                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (got > 0) {
    forked.child.drop();
    co_return std::error_code(got == sizeof child_error ? child_error : EIO, std::system_category());
  }
  if (ec && ec != boost::asio::error::eof) {
    forked.child.drop();
    co_return std::error_code(ec.value(), std::system_category());
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, forked.child.pid, 0));
  if (pidfd < 0) {
    auto error = last_error();
    forked.child.drop();
    co_return error;
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  forked.child.pidfd = UniqueFd(pidfd);
  co_return std::move(forked.child);
}

// Starts the child on the starting thread. The result comes back through an eventfd, so that
// the starting thread touches nothing of the caller's io_context, which may be gone by the time
// it is done.
boost::asio::awaitable<StartResult> start_on_starter(boost::asio::any_io_executor executor, ChildProcessSpec spec) {
  UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd.valid()) co_return last_error();
  UniqueFd notify_fd(::fcntl(wake_fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!notify_fd.valid()) co_return last_error();
  auto box = std::make_shared<ForkResult>(std::error_code());
  boost::asio::posix::stream_descriptor wake(executor, wake_fd.release());
  Starter::instance().submit([box, notify = std::move(notify_fd), spec = std::move(spec)]() mutable {
    *box = fork_child(spec);
    // The waiting side holds the result from here on, or drops it (and the child) if it has gone.
    box.reset();
    const std::uint64_t one = 1;
    while (::write(notify.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  std::uint64_t count = 0;
  boost::system::error_code ec;
  co_await boost::asio::async_read(wake, boost::asio::buffer(&count, sizeof count),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::error_code(ec.value(), std::system_category());
  if (auto* error = std::get_if<std::error_code>(box.get())) co_return *error;
  auto started = co_await await_exec(executor, std::move(std::get<Forked>(*box)));
  co_return started;
}

}  // namespace

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_list,
                                                     const std::vector<std::string>& extensions) {
  const bool try_extensions = !std::filesystem::path(name).has_extension();
  for (const auto& dir : split_path_list(path_list)) {
    // An empty or relative entry would search the current directory: not for programs the agent
    // starts on a configuration's word.
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
    if (!try_extensions) continue;
    for (const auto& ext : extensions) {
      std::filesystem::path extended = std::filesystem::path(dir) / (std::string(name) + ext);
      if (is_executable_file(extended)) return extended;
    }
  }
  return std::nullopt;
}

// --- the handle -----------------------------------------------------------------------------

struct ChildProcess::State {
  State(boost::asio::any_io_executor ex, Started s)
      : pid(std::exchange(s.pid, -1)),
        pidfd(ex, s.pidfd.release()),
        in(std::move(s.in)),
        out(std::move(s.out)),
        err(std::move(s.err)) {}
  ~State() {
    if (!reaped) {
      ::kill(-pid, SIGKILL);
      reap_in_background(pid);
    }
  }

  pid_t pid;
  boost::asio::posix::stream_descriptor pidfd;
  UniqueFd in, out, err;
  bool reaped = false;
  std::optional<ExitStatus> status;

  // Whether the child has exited, without reaping it.
  bool exited() {
    if (reaped) return true;
    pollfd p{pidfd.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  std::optional<ExitStatus> try_reap() {
    if (reaped) return status;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // Reaped elsewhere (SIGCHLD ignored, or a stray waitpid(-1)): the status is gone.
      reaped = true;
      status = ExitStatus{};
      return status;
    }
    if (info.si_pid != pid) return std::nullopt;
    reaped = true;
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
      s.code = info.si_status;
    } else {
      s.signal = info.si_status;
    }
    status = s;
    return status;
  }
};

namespace {

// Completes once the child has exited (not reaped), or when the wait is cancelled.
boost::asio::awaitable<void> exit_of(std::shared_ptr<ChildProcess::State> state) {
  while (!state->exited()) {
    boost::system::error_code ec;
    co_await state->pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Whether the child exited within `limit`.
boost::asio::awaitable<bool> exited_within(std::shared_ptr<ChildProcess::State> state, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (state->exited()) co_return true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto exit = exit_of(state);
  co_await (std::move(exit) || timer.async_wait(boost::asio::use_awaitable));
  co_return state->exited();
}

}  // namespace

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->reaped) ::kill(-state_->pid, SIGKILL);
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // A wait still in flight keeps the state alive; the kill lets it finish, and whoever holds the
  // state last reaps (State's destructor hands an unreaped child to the background reaper).
  if (state_ && !state_->reaped) ::kill(-state_->pid, SIGKILL);
}

boost::asio::awaitable<std::expected<ChildProcess, std::error_code>> ChildProcess::spawn(
    boost::asio::any_io_executor executor, ChildProcessSpec spec) {
  StartResult result = co_await start_on_starter(executor, std::move(spec));
  if (auto* error = std::get_if<std::error_code>(&result)) co_return std::unexpected(*error);
  co_return ChildProcess(std::make_shared<State>(executor, std::move(std::get<Started>(result))));
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

UniqueFd ChildProcess::take_stdin() { return std::move(state_->in); }
UniqueFd ChildProcess::take_stdout() { return std::move(state_->out); }
UniqueFd ChildProcess::take_stderr() { return std::move(state_->err); }

std::optional<ExitStatus> ChildProcess::try_wait() { return state_->try_reap(); }

boost::asio::awaitable<void> ChildProcess::exited() {
  auto state = state_;
  while (!state->exited()) {
    boost::system::error_code ec;
    co_await state->pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
  }
}

boost::asio::awaitable<ExitStatus> ChildProcess::wait() {
  auto state = state_;
  for (;;) {
    if (auto done = state->try_reap()) co_return *done;
    boost::system::error_code ec;
    co_await state->pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
  }
}

boost::asio::awaitable<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  auto state = state_;
  bool exited = co_await exited_within(state, limit);
  if (!exited) co_return std::nullopt;
  auto status = state->try_reap();
  co_return status;
}

bool ChildProcess::signal_group(int signal) { return ::kill(-state_->pid, signal) == 0; }

boost::asio::awaitable<ExitStatus> ChildProcess::terminate_group(std::chrono::milliseconds grace,
                                                                 std::chrono::milliseconds kill_limit) {
  auto state = state_;
  if (state->reaped) {
    // The child is gone; what is left of its group (a grandchild) still goes.
    ::kill(-state->pid, SIGKILL);
    co_return *state->status;
  }
  // The child is not reaped yet, so its pid, which names the group, cannot have been reused.
  ::kill(-state->pid, SIGTERM);
  co_await exited_within(state, grace);
  ::kill(-state->pid, SIGKILL);
  if (co_await exited_within(state, kill_limit)) {
    auto status = state->try_reap();
    if (status) co_return *status;
  }
  // Stuck in the kernel: the background reaper takes it when it finally goes.
  co_return ExitStatus{};
}

}  // namespace platform
