#pragma once
// What adb prints, read as plain text: no process here, so every quirk is tested on captured
// output. Line ends vary by phone and adb version ("\n", "\r\n", even "\r\r\n"), daemon start-up
// lines arrive on standard error, and a phone's strings may hold any bytes.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qox::adb {

// adb output as text: invalid UTF-8 bytes become U+FFFD, "\r\n" and a lone "\r" become "\n",
// Unicode white space is trimmed from both ends.
std::string decode_text(std::string_view raw);

// Splits at every line break Python's str.splitlines knows (\n, \r\n, \r, \v, \f, \x1c-\x1e,
// U+0085, U+2028, U+2029); no empty last line for a final break.
std::vector<std::string_view> split_lines(std::string_view text);

// One line of `adb devices -l`: "<serial padded to 22> <state> key:value ...".
struct DeviceEntry {
  std::string serial;
  std::string state;                              // "device", "offline" or "unauthorized"
  std::map<std::string, std::string> attributes;  // usb, product, model, device, transport_id
};
// The device lines in order. Lines in any other state ("no permissions (...)", "recovery", ...),
// the header and daemon chatter are skipped; invalid bytes read as U+FFFD.
std::vector<DeviceEntry> parse_device_list(std::string_view text);

// `pm list packages`: the names of its "package:NAME" lines.
std::set<std::string> parse_packages(std::string_view text);
// `settings get secure enabled_input_methods`: the ":"-separated ids ("null" when unset gives one
// harmless id).
std::set<std::string> parse_enabled_imes(std::string_view text);

// `wm size`: "Physical size: WxH" and, when the phone has one, "Override size: WxH". A number
// that is missing, zero or too large for an int makes that size absent.
struct ScreenSizes {
  std::optional<std::pair<int, int>> physical;
  std::optional<std::pair<int, int>> override_size;
};
ScreenSizes parse_wm_size(std::string_view text);

// What a streamed UI dump printed: the dumper's own lines ("UI hierchary dumped to: …", or
// "ERROR: could not get idle state.") and the document that followed them, from its "<?xml" (or
// "<hierarchy" when the declaration is missing) to the end, bytes unchanged. `xml` is empty when
// no document came.
struct StreamedDump {
  std::string message;  // decoded, trimmed
  std::string xml;
};
StreamedDump split_streamed_dump(std::string_view raw);

// A PNG's first eight bytes.
bool looks_like_png(std::string_view bytes);

}  // namespace qox::adb
