// The host helpers' system calls on Linux, macOS and other POSIX systems.
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "agent/platform_support.hpp"

namespace qox {

namespace {

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

}  // namespace

std::string platform_name() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  struct utsname uts {};
  if (::uname(&uts) != 0) return "unknown";
  std::string name = uts.sysname;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
#endif
}

std::string platform_release() {
  struct utsname uts {};
  if (::uname(&uts) != 0) return platform::release_text(platform_name(), "", "");
  return platform::release_text(platform_name(), uts.sysname, uts.release);
}

std::filesystem::path data_dir(const std::string& app_name) {
  std::filesystem::path dir =
      std::filesystem::path(platform::data_base_dir(platform::current_host())) / app_name;
  std::filesystem::create_directories(dir);
  return dir;
}

// Standard output and standard error are byte streams here and every text the node writes is
// UTF-8 already, so there is nothing to switch.
void force_utf8_output() {}

namespace platform {

HostEnv current_host() {
  HostEnv env;
  env.platform = platform_name();
  env.home = home_dir();
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
  env.exists = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
  env.is_executable = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
  };
  return env;
}

}  // namespace platform

// Stop signals go through a self-pipe: the signal handler only writes one byte (write() is
// async-signal-safe, and the write end is non-blocking so a burst of signals can never block
// it), and a watcher thread reads the pipe and calls the handler in ordinary thread context,
// where it may take locks and wait for the loop thread.
namespace {

int g_pipe[2] = {-1, -1};
std::mutex g_handler_mutex;
std::function<void()> g_handler;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

bool make_pipe() {
  if (::pipe(g_pipe) != 0) return false;
  for (int fd : g_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  return true;
}

void watch_signals() {
#if defined(__APPLE__)
  ::pthread_setname_np("qox-signals");
#elif defined(__linux__)
  ::pthread_setname_np(::pthread_self(), "qox-signals");
#endif
  char buf[64];
  for (;;) {
    ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(g_handler_mutex);
      handler = g_handler;
    }
    // Signals that arrived together ask for the same thing; one call answers them all.
    if (handler) handler();
  }
}

}  // namespace

void install_signal_handlers(std::function<void()> handler) {
  {
    std::lock_guard lock(g_handler_mutex);
    g_handler = std::move(handler);
  }
  static const bool ready = [] {
    if (!make_pipe()) return false;
    try {
      std::thread(watch_signals).detach();  // must not keep the process alive
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }();
  if (!ready) return;

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &action, nullptr);
#ifdef SIGBREAK
  ::sigaction(SIGBREAK, &action, nullptr);
#endif
}

}  // namespace qox

#endif  // !_WIN32
