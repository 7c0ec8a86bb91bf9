#pragma once
// Everything a window test or tool makes outside its build folder goes into one folder of its own
// process, <tmp>/qox-window-<pid>: the pages it loads, and WebKit's sandbox folders
// (.flatpak/webkit-<pid>-<n>), which WebKit makes in XDG_RUNTIME_DIR (without one, in ~/.cache)
// for each web process and never removes. The folder goes with the object; one that a process
// left when it died before removing it goes when the next one starts, never one of a process that
// is still running.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qox::testing {

inline const std::string kScratchPrefix = "qox-window-";

// The process that owns a folder named qox-window-<pid>, or 0 for any other name.
inline pid_t scratch_owner(const std::string& name) {
  if (name.rfind(kScratchPrefix, 0) != 0) return 0;
  const std::string digits = name.substr(kScratchPrefix.size());
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return static_cast<pid_t>(std::stol(digits));
}

// Removes the scratch folders in `parent` whose process no longer runs; returns their names.
inline std::vector<std::string> remove_abandoned_scratch(const std::filesystem::path& parent) {
  namespace fs = std::filesystem;
  std::vector<fs::path> abandoned;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const pid_t owner = scratch_owner(entry.path().filename().string());
    // A process we may not signal (EPERM) still runs: only "no such process" frees its folder.
    if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
      abandoned.push_back(entry.path());
  }
  std::vector<std::string> removed;
  for (const auto& path : abandoned) {
    fs::remove_all(path, ec);
    if (!ec) removed.push_back(path.filename().string());
  }
  return removed;
}

class WindowScratch {
 public:
  // Made before GTK starts: GLib reads XDG_RUNTIME_DIR once, at its first use.
  explicit WindowScratch(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    namespace fs = std::filesystem;
    remove_abandoned_scratch(parent);
    root_ = parent / (kScratchPrefix + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
  }
  // The variable keeps naming the removed folder: the process is ending, and a setenv beside
  // WebKit's threads would race their getenv.
  ~WindowScratch() { remove(); }
  WindowScratch(const WindowScratch&) = delete;
  WindowScratch& operator=(const WindowScratch&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }

  // Removes the folder now, for a program that ends with _Exit and so runs no destructor.
  void remove() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace qox::testing
