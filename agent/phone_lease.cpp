#include "agent/phone_lease.hpp"

#include <atomic>
#include <stdexcept>

#include "agent/support/log.hpp"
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
  // The computer-wide lock, whatever the data folder: another node with a data folder of its own
  // may drive this phone. Looked up at every lease, so a folder that comes right is used at once.
  support::LockFile machine_lock;
  std::string why;
  if (const auto machine = machine_lease_folder(why)) {
    const std::filesystem::path machine_path = *machine / file_name(serial);
    try {
      auto taken = support::LockFile::try_lock(
          machine_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      if (!taken) return std::nullopt;  // `lock` goes back as it goes out of scope
      machine_lock = std::move(*taken);
      machine_lock.write_process_id();
    } catch (const support::LockFileError& e) {
      why = machine_path.string() + "：" + e.what();
    }
  }
  if (!machine_lock.held()) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      support::get_logger("qox.runner")->warn("本机的手机占用锁目录不能用，只按数据目录加锁：{}", why);
  }
  // The holder's process id, for whoever looks at the folder; the lock is what counts.
  lock->write_process_id();
  return PhoneLease(std::string(serial), std::move(*lock), std::move(machine_lock));
}

bool PhoneLease::held_elsewhere(const std::filesystem::path& data_dir, std::string_view serial) {
  try {
    return !try_acquire(data_dir, serial).has_value();
  } catch (const std::exception&) {
    return false;  // no lease can be taken here at all: nobody else holds one either
  }
}

}  // namespace qox
