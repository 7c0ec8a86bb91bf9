// The host helpers' system calls on Windows.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/platform_support.hpp"
#include "agent/support/wide_text_win.hpp"

namespace qox {

namespace {

std::optional<std::string> env_utf8(const std::string& name) {
  std::wstring wname(name.begin(), name.end());
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0,
                                  nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), bytes, nullptr,
                      nullptr);
  return out;
}

std::string home_dir() {
  if (auto profile = env_utf8("USERPROFILE"); profile && !profile->empty()) return *profile;
  auto drive = env_utf8("HOMEDRIVE"), path = env_utf8("HOMEPATH");
  if (drive && path) return *drive + *path;
  return "C:\\";
}

// The version the system really runs: GetVersionEx lies to programs without a manifest.
RTL_OSVERSIONINFOW os_version() {
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"))
    // Through void(*)(), the generic function pointer, so that no compiler warns about the cast.
    if (auto fn = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion"))))
      fn(&info);
  return info;
}

}  // namespace

std::string platform_name() { return "win32"; }

std::string platform_release() {
  RTL_OSVERSIONINFOW v = os_version();
  // Windows 11 still reports major version 10; its builds start at 22000.
  std::string release =
      v.dwMajorVersion == 10 && v.dwBuildNumber >= 22000 ? "11" : std::to_string(v.dwMajorVersion);
  return platform::release_text("win32", "Windows", release);
}

std::filesystem::path data_dir(const std::string& app_name) {
  std::filesystem::path dir = std::filesystem::u8path(platform::data_base_dir(platform::current_host())) /
                              std::filesystem::u8path(app_name);
  std::filesystem::create_directories(dir);
  return dir;
}

void force_utf8_output() {
  // The console shows UTF-8; redirected streams receive the node's UTF-8 bytes unchanged.
  SetConsoleOutputCP(CP_UTF8);
}

namespace platform {

HostEnv current_host() {
  HostEnv env;
  env.platform = platform_name();
  env.home = home_dir();
  env.getenv = env_utf8;
  env.exists = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::u8path(path), ec);
  };
  env.is_executable = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::u8path(path), ec);
  };
  return env;
}

}  // namespace platform

// The C runtime calls signal handlers on a thread of its own for Ctrl+C and Ctrl+Break; the
// handler only sets an event, and a watcher thread calls the node's handler.
namespace {

HANDLE g_event = nullptr;
std::mutex g_handler_mutex;
std::function<void()> g_handler;

extern "C" void on_stop_signal(int sig) {
  SetEvent(g_event);
  std::signal(sig, on_stop_signal);  // the C runtime resets the handler after each signal
}

void watch_signals() {
  for (;;) {
    if (WaitForSingleObject(g_event, INFINITE) != WAIT_OBJECT_0) return;
    std::function<void()> handler;
    {
      std::lock_guard lock(g_handler_mutex);
      handler = g_handler;
    }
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
    g_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_event) return false;
    try {
      std::thread(watch_signals).detach();
    } catch (...) {
      return false;
    }
    return true;
  }();
  if (!ready) return;
  for (int sig : {SIGINT, SIGTERM, SIGBREAK}) std::signal(sig, on_stop_signal);
}

}  // namespace qox
