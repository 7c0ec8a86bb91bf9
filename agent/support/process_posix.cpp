// POSIX child processes: fork and exec into a process group of its own, with a parent-death signal
// so that no child outlives the node; both pipes drained with poll, the child's exit watched
// through a pidfd, a time limit that kills the whole group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent/support/process.hpp"

extern char** environ;

namespace qox::support {
namespace {

// How often a cancellable child's `cancel` is asked.
constexpr int CANCEL_CHECK_MS = 100;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessStartError(std::string("pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct Sink {
  std::string* buffer;
  bool* truncated;
  std::size_t cap;
};

// Reads what is available; returns false at end of file or on error.
bool read_some(int fd, const Sink& sink) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      std::size_t room = sink.buffer->size() < sink.cap ? sink.cap - sink.buffer->size() : 0;
      std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
      sink.buffer->append(chunk, keep);
      if (keep < static_cast<std::size_t>(n)) *sink.truncated = true;
      if (static_cast<std::size_t>(n) < sizeof chunk) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// The file to execute for `name`: itself when it has a slash, else the first executable regular
// file of that name in a folder of PATH (as execvp would find it). Throws ProcessStartError.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  int reason = ENOENT;
  std::string_view rest(folders);
  for (;;) {
    const std::size_t end = rest.find(':');
    const std::string_view folder = rest.substr(0, end);
    std::string candidate(folder.empty() ? std::string_view(".") : folder);  // an empty entry is "."
    candidate.push_back('/');
    candidate.append(name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      reason = EACCES;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  throw ProcessStartError(name + ": " + std::strerror(reason));
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) throw ProcessStartError("no program given");

  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Fd dev_null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!dev_null) throw ProcessStartError(std::string("/dev/null: ") + std::strerror(errno));

  // Everything the child needs is made before fork: after it, the child of a process with
  // threads may only make async-signal-safe calls.
  const std::string program = find_program(argv[0]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Pipe exec_error = make_pipe();  // the child writes errno here when exec fails
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw ProcessStartError(argv[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    // A group of its own, so a time-out kills everything the child started.
    ::setpgid(0, 0);
    // The child dies with the node, however the node ends (killed, crashed, window closed): an adb
    // command hung on a phone must not live on as an orphan. The check after it covers a node
    // that died before the call.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // dup2 onto itself (a node started with a standard stream closed) keeps close-on-exec.
    const auto attach = [](int fd, int target) {
      if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
      else
        ::dup2(fd, target);
    };
    attach(dev_null.get(), STDIN_FILENO);
    attach(out.write_end.get(), STDOUT_FILENO);
    attach(err.write_end.get(), STDERR_FILENO);
    // Default signal handling and an empty mask, whatever the node's threads have set.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) ::sigaction(sig, &default_action, nullptr);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    ::execve(program.c_str(), args.data(), environ);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(exec_error.write_end.get(), &error, sizeof error);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists whichever side runs first
  exec_error.write_end.reset();
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_error.read_end.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw ProcessStartError(argv[0] + ": " + std::strerror(exec_errno));
  }

  out.write_end.reset();
  err.write_end.reset();
  dev_null.reset();
  ::fcntl(out.read_end.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.read_end.get(), F_SETFL, O_NONBLOCK);

  ProcessResult result;
  Sink out_sink{&result.out, &result.out_truncated, options.output_cap};
  Sink err_sink{&result.err, &result.err_truncated, options.output_cap};
  Fd pidfd(open_pidfd(pid));

  using Clock = std::chrono::steady_clock;
  const auto deadline = options.timeout_seconds
                            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(*options.timeout_seconds))
                            : Clock::time_point::max();

  bool out_open = true, err_open = true, exited = false;
  int status = 0;
  while (!exited) {
    if (options.cancel && options.cancel()) {
      result.cancelled = true;
      break;
    }
    int wait_ms = -1;
    if (options.timeout_seconds) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
    }
    if (options.cancel) wait_ms = wait_ms < 0 ? CANCEL_CHECK_MS : std::min(wait_ms, CANCEL_CHECK_MS);
    if (!pidfd) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);  // no pidfd: poll the exit

    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_open) fds[out_i = n++] = {out.read_end.get(), POLLIN, 0};
    if (err_open) fds[err_i = n++] = {err.read_end.get(), POLLIN, 0};
    if (pidfd) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR)))
      out_open = read_some(fds[out_i].fd, out_sink);
    if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR)))
      err_open = read_some(fds[err_i].fd, err_sink);
    if (!pidfd || (pid_i >= 0 && (fds[pid_i].revents & POLLIN)) || (!out_open && !err_open && !pidfd)) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
  }

  if (result.timed_out || result.cancelled || !exited) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // The group may hold helpers that still have our pipes; they are not waited for.
  }
  // Whatever the child wrote before it ended is in the pipes; take it without waiting for an
  // end of file that a daemon the child left behind could hold back forever.
  if (out_open) read_some(out.read_end.get(), out_sink);
  if (err_open) read_some(err.read_end.get(), err_sink);

  result.exit_code = result.timed_out || result.cancelled ? -1 : decode_status(status);
  return result;
}

}  // namespace qox::support
