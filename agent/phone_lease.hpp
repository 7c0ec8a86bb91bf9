#pragma once
// One driver per phone. Whoever drives a phone (a Runner's task, in any process on this computer)
// first takes the phone's lease: the locks (support::LockFile) of two files named after the serial,
// one in the data directory's `leases/` folder and one in this computer's lease folder for the
// user (machine_lease_folder), so that two nodes with different data folders never drive one phone
// together. The system releases them when the holder closes them or dies, so a crashed node never
// leaves a phone locked.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/support/lock_file.hpp"

namespace qox {

inline constexpr const char* LEASE_FOLDER = "leases";

class PhoneLease {
 public:
  // The lease of `serial` under `data_dir` and in the computer's lease folder, or nothing when
  // another holder has either. Each lock that can be taken is taken: when one of the two cannot be
  // made at all (a read-only data folder, a computer-wide folder that cannot be used safely) the
  // other guards the phone alone (logged once). Throws std::runtime_error when neither can be made.
  static std::optional<PhoneLease> try_acquire(const std::filesystem::path& data_dir,
                                               std::string_view serial);
  // True while another holder has the lease (taken and given back at once when it is free).
  static bool held_elsewhere(const std::filesystem::path& data_dir, std::string_view serial);

  PhoneLease(PhoneLease&&) noexcept = default;
  PhoneLease& operator=(PhoneLease&&) noexcept = default;
  ~PhoneLease() = default;  // releases the lease

  const std::string& serial() const { return serial_; }
  void release() {
    machine_lock_.release();
    lock_.release();
  }

  // The lock file's name: the serial percent-encoded as a file name (every byte outside
  // [A-Za-z0-9._-], and a leading ".", written as %XX), so serials such as "192.168.1.5:5555" are
  // safe as names on every system.
  static std::string file_name(std::string_view serial);

 private:
  PhoneLease(std::string serial, support::LockFile lock, support::LockFile machine_lock)
      : serial_(std::move(serial)), lock_(std::move(lock)), machine_lock_(std::move(machine_lock)) {}
  std::string serial_;
  support::LockFile lock_;          // in the data folder; not held when it cannot be made
  support::LockFile machine_lock_;  // in the computer's lease folder; not held when it has none
};

// The variable that names the computer's lease folder in place of the default one (tests give
// each run a folder of its own; an administrator may move it).
inline constexpr const char* LEASE_DIR_VARIABLE = "QOX_LEASE_DIR";

// A computer-wide lease folder that cannot be used safely; what() says which folder and why.
class LeaseFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// This computer's phone-lease folder for the user running the node, made when missing; throws
// LeaseFolderError when it cannot be used safely. It never depends on the environment
// (XDG_RUNTIME_DIR, HOME), which differs between a desktop session, cron, `sudo -u` and a service:
// every node of the user must find the same folder. Only $QOX_LEASE_DIR, an explicit choice,
// replaces it. POSIX (phone_lease_posix.cpp): ~/.local/state/quillmere-orvex-agent/leases, the
// home taken from the user database for the process's user id; a user without a usable home gets
// /tmp/qox-agent-leases-<uid>. The folder must be ours, a real folder (a symlink planted in its
// place is refused) and private (mode 0700, set when we own it). Windows (phone_lease_win.cpp):
// the user's local application data folder as the shell names it, \QuillmereOrvex\leases.
std::filesystem::path machine_lease_folder();

namespace detail {
// POSIX: machine_lease_folder's choice when QOX_LEASE_DIR is not set, for a user whose home (from
// the user database) is `home`, or who has no usable home (nothing). Throws LeaseFolderError.
std::filesystem::path default_lease_folder(const std::optional<std::filesystem::path>& home);
}  // namespace detail

}  // namespace qox
