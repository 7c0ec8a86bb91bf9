#include "agent/phone_lease.hpp"

#include <stdexcept>

#include "agent/support/percent_encoding.hpp"

namespace qox {

std::string PhoneLease::file_name(std::string_view serial) {
  return support::percent_encode(serial, support::PercentSafe::file_name) + ".lock";
}

std::optional<PhoneLease> PhoneLease::try_acquire(const std::filesystem::path& data_dir,
                                                  std::string_view serial) {
  const std::filesystem::path folder = data_dir / LEASE_FOLDER;
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / file_name(serial);
  std::optional<support::LockFile> lock;
  try {
    lock = support::LockFile::try_lock(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  } catch (const support::LockFileError& e) {
    throw std::runtime_error("无法打开手机占用锁 " + path.string() + "：" + e.what());
  }
  if (!lock) return std::nullopt;
  // The holder's process id, for whoever looks at the folder; the lock is what counts.
  lock->write_process_id();
  return PhoneLease(std::string(serial), std::move(*lock));
}

bool PhoneLease::held_elsewhere(const std::filesystem::path& data_dir, std::string_view serial) {
  try {
    return !try_acquire(data_dir, serial).has_value();
  } catch (const std::exception&) {
    return false;  // no lease can be taken here at all: nobody else holds one either
  }
}

}  // namespace qox
