// The output of `adb devices -l` as the node reads it; the device records it gives go into the
// heartbeat, so they are turned into its JSON text too.
#include "agent/device_listing.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qox::parse_device_lines(qox::fuzz::as_bytes(data, size)).dump();
  return 0;
}
