#pragma once
// One driver per phone. Whoever drives a phone (a Runner's task, in any process on this computer)
// first takes the phone's lease: the lock (support::LockFile) of a file named after the serial in
// the data directory's `leases/` folder. The system releases it when the holder closes it or dies,
// so a crashed node never leaves a phone locked.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/support/lock_file.hpp"

namespace qox {

inline constexpr const char* LEASE_FOLDER = "leases";

class PhoneLease {
 public:
  // The lease of `serial` under `data_dir`, or nothing when another holder has it. Throws
  // std::runtime_error when the lock file cannot be made or opened at all.
  static std::optional<PhoneLease> try_acquire(const std::filesystem::path& data_dir,
                                               std::string_view serial);
  // True while another holder has the lease (taken and given back at once when it is free).
  static bool held_elsewhere(const std::filesystem::path& data_dir, std::string_view serial);

  PhoneLease(PhoneLease&&) noexcept = default;
  PhoneLease& operator=(PhoneLease&&) noexcept = default;
  ~PhoneLease() = default;  // releases the lease

  const std::string& serial() const { return serial_; }
  void release() { lock_.release(); }

  // The lock file's name: the serial percent-encoded as a file name (every byte outside
  // [A-Za-z0-9._-], and a leading ".", written as %XX), so serials such as "192.168.1.5:5555" are
  // safe as names on every system.
  static std::string file_name(std::string_view serial);

 private:
  PhoneLease(std::string serial, support::LockFile lock)
      : serial_(std::move(serial)), lock_(std::move(lock)) {}
  std::string serial_;
  support::LockFile lock_;
};

}  // namespace qox
