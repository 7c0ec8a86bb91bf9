#pragma once
// The name of the calling thread as debuggers, crash reports and system tools show it.
#include <string_view>

namespace qox::support {

// Names the calling thread (e.g. "qox-runner"). Linux keeps at most 15 bytes, so a longer name is
// cut there (never inside a UTF-8 sequence). Best effort: a system without thread names, or one
// that refuses the name, leaves the thread as it was; this never fails.
void set_current_thread_name(std::string_view name);

}  // namespace qox::support
