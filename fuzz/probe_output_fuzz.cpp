// The readiness probe's readers of `getprop`, `pm list packages` and the enabled input methods,
// given what the probe hands them: the command's output with invalid bytes replaced. The
// properties go into the heartbeat, so they are turned into its JSON text too.
#include "agent/adb/adb_output.hpp"
#include "agent/device_probe.hpp"
#include "agent/support/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = qox::support::replace_invalid_utf8(qox::fuzz::as_bytes(data, size));
  qox::parse_props(text).dump();
  qox::adb::parse_packages(text);
  qox::adb::parse_enabled_imes(text);
  return 0;
}
