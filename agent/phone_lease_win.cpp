// Phone leases on Windows: LockFileEx on one byte at offset 0, exclusive and failing at once.
// Locks are per handle, so two leases in one process exclude each other too.
#if defined(_WIN32)

#include <windows.h>

#include <stdexcept>
#include <string>

#include "agent/phone_lease.hpp"

namespace qox {

struct PhoneLease::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
};

PhoneLease::HandlePtr lock_lease_file(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw std::runtime_error("无法打开手机占用锁 " + path.string() + "：错误 " + std::to_string(::GetLastError()));
  OVERLAPPED at{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    ::CloseHandle(file);
    return nullptr;
  }
  PhoneLease::HandlePtr handle(new PhoneLease::Handle);
  handle->file = file;
  return handle;
}

void PhoneLease::Unlock::operator()(Handle* handle) const {
  if (handle->file != INVALID_HANDLE_VALUE) {
    OVERLAPPED at{};
    ::UnlockFileEx(handle->file, 0, 1, 0, &at);
    ::CloseHandle(handle->file);
    handle->file = INVALID_HANDLE_VALUE;
  }
  delete handle;
}

}  // namespace qox

#endif
