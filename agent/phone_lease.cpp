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
  constexpr auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  const std::filesystem::path path = data_dir / LEASE_FOLDER / file_name(serial);
  // The data folder's lock; one that cannot be made at all (a read-only data folder) leaves the
  // computer-wide lock to guard the phone alone.
  support::LockFile lock;
  std::string data_problem;
  try {
    std::filesystem::create_directories(path.parent_path());
    auto taken = support::LockFile::try_lock(path, mode);
    if (!taken) return std::nullopt;
    lock = std::move(*taken);
  } catch (const std::filesystem::filesystem_error& e) {
    data_problem = path.parent_path().string() + "：" + e.code().message();
  } catch (const support::LockFileError& e) {
    data_problem = path.string() + "：" + e.what();
  }
  // The computer-wide lock, whatever happened above: another node with a data folder of its own
  // may drive this phone. Looked up at every lease, so a folder that comes right is used at once.
  support::LockFile machine_lock;
  std::string why;
  try {
    const std::filesystem::path machine_path = machine_lease_folder() / file_name(serial);
    try {
      auto taken = support::LockFile::try_lock(machine_path, mode);
      if (!taken) return std::nullopt;  // `lock` goes back as it goes out of scope
      machine_lock = std::move(*taken);
      machine_lock.write_process_id();
    } catch (const support::LockFileError& e) {
      why = machine_path.string() + "：" + e.what();
    }
  } catch (const LeaseFolderError& e) {
    why = e.what();
  }
  if (!lock.held() && !machine_lock.held())
    throw std::runtime_error("无法打开手机占用锁 " + data_problem + "；本机的占用锁目录也不能用：" + why);
  if (!machine_lock.held()) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      support::get_logger("qox.runner")->warn("本机的手机占用锁目录不能用，只按数据目录加锁：{}", why);
  }
  if (!lock.held()) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      support::get_logger("qox.runner")
          ->warn("数据目录里的手机占用锁不能用，只按本机的占用锁加锁：{}", data_problem);
  } else {
    // The holder's process id, for whoever looks at the folder; the lock is what counts.
    lock.write_process_id();
  }
  return PhoneLease(std::string(serial), std::move(lock), std::move(machine_lock));
}

bool PhoneLease::held_elsewhere(const std::filesystem::path& data_dir, std::string_view serial) {
  try {
    return !try_acquire(data_dir, serial).has_value();
  } catch (const std::exception&) {
    return false;  // no lease can be taken here at all: nobody else holds one either
  }
}

}  // namespace qox
