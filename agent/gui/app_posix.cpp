#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "agent/gui/app.hpp"
#include "agent/support/process.hpp"
#include "agent/support/text.hpp"

namespace qox::gui::detail {

void load_web_view_library() {
#if defined(QOX_WEBVIEW_LIBRARY)
  // The library the window backend was built against, and one of its entry points: a package
  // that lacks it, or carries a broken copy, fails here rather than with a blank window.
  void* library = ::dlopen(QOX_WEBVIEW_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!library) throw std::runtime_error(::dlerror());
  void* entry = ::dlsym(library, QOX_WEBVIEW_SYMBOL);
  if (!entry) {
    const std::string reason = ::dlerror();
    ::dlclose(library);
    throw std::runtime_error(reason);
  }
  ::dlclose(library);
#else
  throw std::runtime_error("界面组件还没有编进这个版本");
#endif
}

std::filesystem::path program_path() {
#if defined(__APPLE__)
  char buffer[PATH_MAX];
  uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) == 0) return std::filesystem::weakly_canonical(buffer);
  return {};
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
#endif
}

std::filesystem::path download_dir() {
  // xdg-user-dir knows a renamed or translated folder ("下载"); it is absent on macOS and on
  // desktops without xdg-user-dirs, and answers $HOME for a folder that was never set up.
  const char* home_env = std::getenv("HOME");
  const std::filesystem::path home = home_env && *home_env ? home_env : "";
  try {
    support::ProcessOptions options;
    options.timeout_seconds = 5;
    const auto result = support::run_process({"xdg-user-dir", "DOWNLOAD"}, options);
    const std::string answer = support::trim(result.out);
    if (result.exit_code == 0 && !answer.empty() && std::filesystem::path(answer) != home) return answer;
  } catch (const support::ProcessStartError&) {
  }
  return home / "Downloads";
}

}  // namespace qox::gui::detail
