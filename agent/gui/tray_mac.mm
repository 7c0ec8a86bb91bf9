// The macOS menu-bar icon: a status item attached to the web view's own NSApplication once the
// window has been shown, sharing its run loop; the menu's actions run on the main thread.
#import <AppKit/AppKit.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/gui/tray.hpp"
#include "agent/support/log.hpp"
#include "agent/support/type_name.hpp"

namespace {

std::shared_ptr<spdlog::logger> logger() { return qox::support::get_logger("qox.gui.tray"); }

NSString* ns(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }

// An Objective-C object kept in the keep-alive list for the life of the process.
std::shared_ptr<void> hold(id object) {
  CFTypeRef ref = CFBridgingRetain(object);
  return std::shared_ptr<void>(const_cast<void*>(ref), [](void* p) { CFRelease(p); });
}

}  // namespace

@interface QoxTrayMenuHandler : NSObject
@property(nonatomic, assign) std::shared_ptr<qox::gui::TrayMenu> menu;
- (void)showWindow:(id)sender;
- (void)toggleRun:(id)sender;
- (void)quitApp:(id)sender;
@end

@implementation QoxTrayMenuHandler
- (void)showWindow:(id)sender {
  (void)sender;
  self.menu->show_window();
  [[NSApplication sharedApplication] activateIgnoringOtherApps:YES];
}
- (void)toggleRun:(id)sender {
  (void)sender;
  self.menu->toggle_run();
}
- (void)quitApp:(id)sender {
  (void)sender;
  self.menu->quit();
}
@end

@interface QoxTrayInstaller : NSObject
@property(nonatomic, assign) std::shared_ptr<qox::gui::TrayMenu> menu;
- (void)installOnMain:(id)unused;
@end

@implementation QoxTrayInstaller
- (void)installOnMain:(id)unused {
  (void)unused;
  try {
    NSApplication* app = [NSApplication sharedApplication];
    if (app == nil) throw std::runtime_error(qox::gui::TRAY_MAC_NO_APPLICATION);

    QoxTrayMenuHandler* handler = [[QoxTrayMenuHandler alloc] init];
    handler.menu = self.menu;
    qox::gui::keep_alive(hold(handler));

    NSStatusItem* item = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
    qox::gui::keep_alive(hold(item));

    if (item.button != nil) {
      NSImage* image = nil;
      if (auto path = qox::gui::tray_icon_path()) {
        image = [[NSImage alloc] initWithContentsOfFile:ns(path->string())];
        if (image != nil) image.size = NSMakeSize(18, 18);  // a file that does not load: no image, no log
      } else {
        logger()->warn(qox::gui::TRAY_MAC_NO_ICON);
      }
      if (image != nil) {
        [image setTemplate:YES];
        item.button.image = image;
      } else {
        item.button.title = ns(qox::gui::TRAY_TEXT_MARK);
      }
      item.button.toolTip = ns(qox::gui::TRAY_TOOLTIP);
    }

    NSMenu* menu = [[NSMenu alloc] init];
    for (const auto& entry : qox::gui::tray_menu()) {
      if (entry.command == qox::gui::TrayCommand::separator) {
        [menu addItem:[NSMenuItem separatorItem]];
        continue;
      }
      SEL action = entry.command == qox::gui::TrayCommand::show_window ? @selector(showWindow:)
                   : entry.command == qox::gui::TrayCommand::toggle_run ? @selector(toggleRun:)
                                                                         : @selector(quitApp:);
      NSMenuItem* menu_item = [[NSMenuItem alloc] initWithTitle:ns(entry.title) action:action keyEquivalent:ns(entry.key)];
      menu_item.target = handler;
      [menu addItem:menu_item];
    }
    item.menu = menu;
    logger()->info(qox::gui::TRAY_MAC_ATTACHED);
  } catch (const std::exception& e) {
    logger()->error("{}\n{}: {}", qox::gui::TRAY_MAC_ATTACH_FAILED, qox::support::type_name(e), e.what());
  }
}
@end

namespace qox::gui {

namespace {

class MacTray final : public TrayBackend {
 public:
  void install(WebWindow& window, std::shared_ptr<TrayMenu> menu) override {
    QoxTrayInstaller* installer = [[QoxTrayInstaller alloc] init];
    installer.menu = std::move(menu);
    keep_alive(hold(installer));
    // The web view creates NSApplication when it starts; the status item waits for the window.
    // The shown event may come on another thread; AppKit is touched on the main thread only.
    window.on_shown([installer] {
      [installer performSelectorOnMainThread:@selector(installOnMain:) withObject:nil waitUntilDone:NO];
    });
  }
};

}  // namespace

std::unique_ptr<TrayBackend> native_tray_backend() { return std::make_unique<MacTray>(); }

}  // namespace qox::gui
