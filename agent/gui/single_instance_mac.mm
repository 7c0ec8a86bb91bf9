// Bringing the running client forward on macOS: besides the request file, a second start
// activates the first copy directly through the running-application list.
#import <AppKit/AppKit.h>

#include <unistd.h>

#include "agent/gui/single_instance.hpp"
#include "agent/support/log.hpp"

namespace qox::gui {

void activate_existing() {
  try {
    @autoreleasepool {
      const pid_t self = getpid();
      for (NSRunningApplication* app in [[NSWorkspace sharedWorkspace] runningApplications]) {
        if ([app.bundleIdentifier isEqualToString:@"com.quillmere.orvex.agent"] && app.processIdentifier != self) {
          [app activateWithOptions:NSApplicationActivateIgnoringOtherApps];  // option value 2
          return;
        }
      }
    }
  } catch (const std::exception& e) {
    support::get_logger("qox.gui.single")->debug("激活已有实例失败：{}", e.what());
  } catch (...) {
    support::get_logger("qox.gui.single")->debug("激活已有实例失败");
  }
}

}  // namespace qox::gui
