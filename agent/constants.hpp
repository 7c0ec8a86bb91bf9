#pragma once
// Constants shared by both entries (command line and desktop client).
#include "agent/adb/adb.hpp"
#include "qox/build_config.hpp"

namespace qox {

inline constexpr const char* AGENT_VERSION = build::AGENT_VERSION;
inline constexpr const char* DEFAULT_SERVER = build::DEFAULT_SERVER;
inline constexpr const char* DEFAULT_IME = adb::DEFAULT_IME;
inline constexpr const char* DEFAULT_APP_NAME = "quillmere-orvex-agent";

}  // namespace qox
