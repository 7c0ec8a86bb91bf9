#pragma once
// Starting the desktop client when the user logs in: one entry of the user's own, written or
// removed from the window's switch. Linux and the BSDs use the XDG autostart folder; other
// systems say that the switch is not available there.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qox::gui {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // False where this build cannot set up a start at login; the window then says so.
  virtual bool supported() const = 0;
  // The entry exists and is not switched off.
  virtual bool enabled() const = 0;
  // Writes (on) or removes (off) the entry; throws std::runtime_error with a message for the user.
  virtual void set(bool on) = 0;
  // Where the entry lives, for messages; "" where unsupported.
  virtual std::string where() const = 0;
};

// The launcher's name, shared with the installed menu entry, the window's class and its icon.
inline constexpr const char* LAUNCHER_NAME = "quillmere-orvex-agent";

// A system the window cannot set the start at login on yet: not supported, and set() says so.
std::shared_ptr<Autostart> unsupported_autostart();

// This system's autostart for `program` (the client's own path). `getenv` reads the environment
// (tests pass their own).
std::shared_ptr<Autostart> system_autostart(
    const std::filesystem::path& program,
    std::function<std::optional<std::string>(const std::string&)> getenv = nullptr);

}  // namespace qox::gui
