// Lock files on Windows: LockFileEx on one byte at offset 0 (which may lie beyond the end of an
// empty file), exclusive and failing at once. A handle made without security attributes is not
// inheritable.
#include <windows.h>

#include <string>

#include "agent/support/lock_file.hpp"

namespace qox::support::detail {

namespace {

std::string reason(DWORD code) { return "Windows error " + std::to_string(code); }

HANDLE handle_of(std::intptr_t file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

std::optional<std::intptr_t> open_locked(const std::filesystem::path& path, std::filesystem::perms) {
  // The mode bits of POSIX have no counterpart to set here; the data directory under the user's
  // profile already limits access to the user.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw LockFileError(reason(GetLastError()));
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(file);
    return std::nullopt;
  }
  return reinterpret_cast<std::intptr_t>(file);
}

void unlock_and_close(std::intptr_t file) {
  OVERLAPPED at{};
  UnlockFileEx(handle_of(file), 0, 1, 0, &at);
  CloseHandle(handle_of(file));
}

std::optional<std::string> write_process_id(std::intptr_t file) {
  const std::string pid = std::to_string(GetCurrentProcessId());
  DWORD written = 0;
  LARGE_INTEGER zero{};
  std::optional<std::string> failure;
  if (!SetFilePointerEx(handle_of(file), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_of(file)) ||
      !WriteFile(handle_of(file), pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr) ||
      written != pid.size())
    failure = reason(GetLastError());
  FlushFileBuffers(handle_of(file));
  return failure;
}

}  // namespace qox::support::detail
