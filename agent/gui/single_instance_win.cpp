#include <windows.h>

#include <string>

#include "agent/gui/single_instance.hpp"
#include "agent/support/log.hpp"

namespace qox::gui::detail {

std::optional<LockHandle> lock_file(const std::filesystem::path& path) {
  auto logger = support::get_logger("qox.gui.single");
  // Not inheritable (the default of CreateFileW without security attributes), so no child
  // keeps the lock.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    logger->warn("无法创建锁文件，跳过单实例检查：Windows error {}", GetLastError());
    return LockHandle();
  }
  // One byte at offset 0, which may lie beyond the end of an empty file.
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(file);
    return std::nullopt;
  }
  LockHandle handle(reinterpret_cast<std::intptr_t>(file));
  const std::string pid = std::to_string(GetCurrentProcessId());
  DWORD written = 0;
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file) ||
      !WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr) ||
      written != pid.size())
    logger->warn("锁文件写不进进程号：Windows error {}", GetLastError());
  FlushFileBuffers(file);
  return handle;
}

void close_file(std::intptr_t file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

}  // namespace qox::gui::detail
