// The desktop window on macOS: an NSWindow holding a WKWebView. The page's calls arrive as script
// messages with a reply handler (each one a promise in the page), run on the bridge's worker
// threads and are answered on the main queue, which alone touches AppKit and WebKit.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/gui/script_bridge.hpp"
#include "agent/gui/web_window.hpp"
#include "agent/support/log.hpp"

namespace {

std::shared_ptr<spdlog::logger> logger() { return qox::support::get_logger("qox.gui"); }

NSString* ns(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }

NSColor* colour_of(const std::string& hex) {
  unsigned value = 0x0d1014;
  if (hex.size() == 7 && hex[0] == '#') value = static_cast<unsigned>(std::stoul(hex.substr(1), nullptr, 16));
  return [NSColor colorWithSRGBRed:((value >> 16) & 0xff) / 255.0
                             green:((value >> 8) & 0xff) / 255.0
                              blue:(value & 0xff) / 255.0
                             alpha:1.0];
}

}  // namespace

@interface QoxWindowDelegate : NSObject <NSWindowDelegate, WKNavigationDelegate, WKUIDelegate, WKScriptMessageHandlerWithReply>
@property(nonatomic, strong) NSURL* page;
@property(nonatomic, assign) std::shared_ptr<qox::gui::ScriptBridge> bridge;
@property(nonatomic, assign) BOOL closed;
@end

@implementation QoxWindowDelegate
- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id _Nullable, NSString* _Nullable))replyHandler {
  (void)controller;
  std::string text;
  if ([message.body isKindOfClass:[NSString class]]) text = [(NSString*)message.body UTF8String];
  auto reply = [replyHandler copy];
  self.bridge->call(text, [reply](qox::gui::BridgeAnswer answer) {
    dispatch_async(dispatch_get_main_queue(), ^{
      if (answer.ok) {
        reply(ns(answer.json), nil);
      } else {
        reply(nil, ns(answer.error));
      }
    });
  });
}

// Only the page itself may load in the window.
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  (void)webView;
  NSURL* url = action.request.URL;
  if ([url.scheme isEqualToString:@"file"] && [url.path isEqualToString:self.page.path]) {
    decisionHandler(WKNavigationActionPolicyAllow);
  } else {
    logger()->warn("页面想打开 {}，已拦下", url.absoluteString.UTF8String ? url.absoluteString.UTF8String : "");
    decisionHandler(WKNavigationActionPolicyCancel);
  }
}

// No second window, ever.
- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
  (void)webView, (void)configuration, (void)action, (void)features;
  return nil;
}

- (void)windowWillClose:(NSNotification*)notification {
  (void)notification;
  self.closed = YES;
  [NSApp stop:nil];
  // stop: takes effect after the next event; post one so run returns at once.
  [NSApp postEvent:[NSEvent otherEventWithType:NSEventTypeApplicationDefined location:NSZeroPoint modifierFlags:0
                                     timestamp:0 windowNumber:0 context:nil subtype:0 data1:0 data2:0]
           atStart:YES];
}
@end

namespace qox::gui {

namespace {

class MacWebWindow final : public WebWindow {
 public:
  MacWebWindow(const WindowSpec& spec, ScriptHandler handler) {
    [NSApplication sharedApplication];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    delegate_ = [[QoxWindowDelegate alloc] init];
    delegate_.bridge = std::make_shared<ScriptBridge>(std::move(handler));
    delegate_.page = [NSURL fileURLWithPath:ns(spec.page.string())];

    WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
    config.websiteDataStore = [WKWebsiteDataStore nonPersistentDataStore];
    [config.userContentController addScriptMessageHandlerWithReply:delegate_
                                                      contentWorld:[WKContentWorld pageWorld]
                                                              name:@"qox"];
    window_ = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, spec.width, spec.height)
                                          styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                                    NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
    window_.title = ns(spec.title);
    window_.contentMinSize = NSMakeSize(spec.min_width, spec.min_height);
    window_.backgroundColor = colour_of(spec.background);
    window_.releasedWhenClosed = NO;
    window_.delegate = delegate_;
    [window_ center];

    WKWebView* view = [[WKWebView alloc] initWithFrame:window_.contentView.bounds configuration:config];
    view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    [view setValue:@NO forKey:@"drawsBackground"];  // the window's colour shows until the page paints
    view.navigationDelegate = delegate_;
    view.UIDelegate = delegate_;
    window_.contentView = view;
    [view loadFileURL:delegate_.page allowingReadAccessToURL:[delegate_.page URLByDeletingLastPathComponent]];
  }

  ~MacWebWindow() override { delegate_.bridge->close(); }

  void show() override {
    NSWindow* window = window_;
    dispatch_async(dispatch_get_main_queue(), ^{
      if (delegate_.closed) return;
      [window deminiaturize:nil];
      [window makeKeyAndOrderFront:nil];
    });
  }

  void destroy() override {
    NSWindow* window = window_;
    dispatch_async(dispatch_get_main_queue(), ^{
      if (!delegate_.closed) [window close];
    });
  }

  void on_shown(std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(callback));
  }

  void run() override {
    [window_ makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      callbacks = shown_;
    }
    // The shown event, off the main thread: its subscribers post back to it themselves.
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
      for (auto& callback : callbacks) callback();
    });
    if (!delegate_.closed) [NSApp run];
  }

 private:
  QoxWindowDelegate* delegate_;
  NSWindow* window_;
  std::mutex mutex_;
  std::vector<std::function<void()>> shown_;
};

}  // namespace

std::unique_ptr<WebWindow> create_web_window(const WindowSpec& spec, ScriptHandler handler) {
  return std::make_unique<MacWebWindow>(spec, std::move(handler));
}

}  // namespace qox::gui
