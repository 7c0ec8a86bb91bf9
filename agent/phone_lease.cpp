#include "agent/phone_lease.hpp"

#include <system_error>

#include "agent/support/percent_encoding.hpp"

namespace qox {

std::string PhoneLease::file_name(std::string_view serial) {
  return support::percent_encode(serial, support::PercentSafe::file_name) + ".lock";
}

PhoneLease::PhoneLease(std::string serial, HandlePtr handle)
    : serial_(std::move(serial)), handle_(std::move(handle)) {}

PhoneLease::PhoneLease(PhoneLease&&) noexcept = default;
PhoneLease& PhoneLease::operator=(PhoneLease&& other) noexcept {
  if (this != &other) {
    release();
    serial_ = std::move(other.serial_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

PhoneLease::~PhoneLease() { release(); }

void PhoneLease::release() { handle_.reset(); }

std::optional<PhoneLease> PhoneLease::try_acquire(const std::filesystem::path& data_dir,
                                                  std::string_view serial) {
  const std::filesystem::path folder = data_dir / LEASE_FOLDER;
  std::filesystem::create_directories(folder);
  auto handle = lock_lease_file(folder / file_name(serial));
  if (!handle) return std::nullopt;
  return PhoneLease(std::string(serial), std::move(handle));
}

bool PhoneLease::held_elsewhere(const std::filesystem::path& data_dir, std::string_view serial) {
  try {
    return !try_acquire(data_dir, serial).has_value();
  } catch (const std::exception&) {
    return false;  // no lease can be taken here at all: nobody else holds one either
  }
}

}  // namespace qox
