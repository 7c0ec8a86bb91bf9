// The desktop window on Windows: a Win32 window holding a WebView2 control. The page posts each
// call as a web message carrying an id; the call runs on the bridge's worker threads and its
// answer goes back to the window's thread, which posts it to the page with the same id.
#include <windows.h>
// WebView2.h needs windows.h first.
#include <WebView2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/gui/script_bridge.hpp"
#include "agent/gui/web_window.hpp"
#include "agent/platform_support.hpp"
#include "agent/support/env.hpp"
#include "agent/support/log.hpp"
#include "agent/support/wide_text_win.hpp"

namespace qox::gui {

namespace {

// Runs a window whose client area is filled by a web view, and carries calls between the page and
// the script bridge. The constructor creates the window and starts building the web view; the
// environment, the controller and then attach follow as callbacks once the thread pumps messages,
// so construction and run() belong on the same thread. A page message goes through receive to the
// bridge, and its result returns as a posted kAnswer that answer sends to the page. Other threads
// reach the window by posting messages, which keeps the WebView2 objects on the window's thread.
constexpr UINT kShow = WM_APP + 1;
constexpr UINT kDestroy = WM_APP + 2;
constexpr UINT kAnswer = WM_APP + 3;  // lParam: a heap Answer, deleted by the receiver
constexpr wchar_t kWindowClass[] = L"QoxDesktopWindow";

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.gui"); }

// A WebView2 completion or event handler calling a function; one reference is the caller's.
template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  // The count starts at 1 for the code that created the handler, which calls Release once WebView2
  // has been given the pointer and holds its own reference.
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  // WebView2 asks a handler only for its own interface.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = this;
    // By COM's rules the pointer handed out carries a reference that the receiver releases.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

// Takes over a string that WebView2 allocated and frees it after the conversion. Null gives an
// empty string, and CoTaskMemFree accepts null.
std::string take_string(LPWSTR text) {
  std::string utf8 = text ? support::win::to_utf8(text) : std::string();
  CoTaskMemFree(text);
  return utf8;
}

struct Answer {
  // Kept as JSON, so the page gets its id back in the type it sent, number or string.
  Json id;
  BridgeAnswer answer;
};

class Win32WebWindow final : public WebWindow {
 public:
  Win32WebWindow(const WindowSpec& spec, ScriptHandler handler)
      : bridge_(std::make_shared<ScriptBridge>(std::move(handler))),
        min_width_(spec.min_width),
        min_height_(spec.min_height) {
    // WebView2 needs a single-threaded COM apartment on the thread that owns the window.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    page_ = L"file:///" + support::win::to_wide(spec.page.generic_string());
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW cls{};
    cls.lpfnWndProc = procedure;
    cls.hInstance = instance;
    cls.lpszClassName = kWindowClass;
    cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    cls.hbrBackground = CreateSolidBrush(RGB(0x0d, 0x10, 0x14));  // until the page paints
    RegisterClassW(&cls);
    // Passing this lets procedure store the pointer at WM_NCCREATE, so messages already reach the
    // object while this constructor is still running.
    hwnd_ = CreateWindowExW(0, kWindowClass, support::win::to_wide(spec.title).c_str(), WS_OVERLAPPEDWINDOW,
                            CW_USEDEFAULT, CW_USEDEFAULT, spec.width, spec.height, nullptr, nullptr, instance,
                            this);
    if (!hwnd_) throw std::runtime_error("CreateWindowEx failed: " + std::to_string(GetLastError()));

    // The web view's own background before the page paints.
    support::set_env("WEBVIEW2_DEFAULT_BACKGROUND_COLOR", "FF0D1014");
    // WebView2 keeps its profile in this folder; given none, it would choose one beside the
    // executable.
    const std::wstring data = support::win::to_wide((data_dir() / "webview2").string());
    auto* created =
        new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                    ICoreWebView2Environment*>([this](HRESULT result, ICoreWebView2Environment* env) {
          if (FAILED(result) || !env) {
            logger()->error("WebView2 打不开：{:#x}", static_cast<unsigned>(result));
            return result;
          }
          auto* ready = new Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                    ICoreWebView2Controller*>(
              [this](HRESULT r, ICoreWebView2Controller* controller) { return attach(r, controller); });
          const HRESULT hr = env->CreateCoreWebView2Controller(hwnd_, ready);
          ready->Release();
          return hr;
        });
    const HRESULT hr = CreateCoreWebView2EnvironmentWithOptions(nullptr, data.c_str(), nullptr, created);
    // Drops the creator's reference before the check below can throw. An immediate failure throws
    // from here, while one reported later to the callback is only logged, leaving a window without
    // a page.
    created->Release();
    if (FAILED(hr)) throw std::runtime_error("WebView2 运行库不可用（" + std::to_string(hr) + "）");
  }

  ~Win32WebWindow() override {
    bridge_->close();
    // The controller is closed before the last references go, which shuts the web view down
    // explicitly.
    if (controller_) controller_->Close();
    if (webview_) webview_->Release();
    if (controller_) controller_->Release();
  }

  // Posting returns at once and works from other threads; ShowWindow and DestroyWindow then run on
  // the window's own thread, which DestroyWindow requires.
  void show() override { PostMessageW(hwnd_, kShow, 0, 0); }
  void destroy() override { PostMessageW(hwnd_, kDestroy, 0, 0); }
  void on_shown(std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(callback));
  }

  void run() override {
    // A window destroyed before the loop starts must not be shown again.
    if (closed_) return;
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    MSG msg;
    // WM_QUIT gives 0 and an error gives -1, and both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

 private:
  // Last stage of the start-up: keeps the controller, sets up the web view and loads the page. It
  // runs on the window's thread, from the message loop.
  HRESULT attach(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || !controller) {
      logger()->error("WebView2 控件建不起来：{:#x}", static_cast<unsigned>(result));
      return result;
    }
    controller_ = controller;
    // The callback's pointer is only borrowed, so keeping it needs a reference. get_CoreWebView2
    // below already returns one of its own; the destructor releases both.
    controller_->AddRef();
    controller_->get_CoreWebView2(&webview_);
    ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(webview_->get_Settings(&settings)) && settings) {
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_AreDefaultScriptDialogsEnabled(FALSE);
      settings->put_IsWebMessageEnabled(TRUE);
      settings->Release();
    }
    // Each registration overwrites the token, as the handlers stay registered for the life of the
    // web view.
    EventRegistrationToken token;
    auto* on_message = new Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                   ICoreWebView2WebMessageReceivedEventArgs*>(
        [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
          LPWSTR text = nullptr;
          // The call fails for a message that is not a string, and such a message is ignored.
          if (SUCCEEDED(args->TryGetWebMessageAsString(&text))) receive(take_string(text));
          return S_OK;
        });
    webview_->add_WebMessageReceived(on_message, &token);
    on_message->Release();
    // Only the page itself may load in the window, and nothing opens a second one.
    auto* on_navigate = new Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>(
        [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          LPWSTR uri = nullptr;
          args->get_Uri(&uri);
          const std::string target = take_string(uri);
          // The fragment is cut off first, so a jump to index.html#log within the page is allowed.
          if (target.substr(0, target.find('#')) != support::win::to_utf8(page_)) {
            logger()->warn("页面想打开 {}，已拦下", target);
            args->put_Cancel(TRUE);
          }
          return S_OK;
        });
    webview_->add_NavigationStarting(on_navigate, &token);
    on_navigate->Release();
    auto* on_new_window = new Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                      ICoreWebView2NewWindowRequestedEventArgs*>(
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
          // Marked as handled with no window supplied, the request opens nothing.
          return args->put_Handled(TRUE);
        });
    webview_->add_NewWindowRequested(on_new_window, &token);
    on_new_window->Release();
    // Size changes before this point found no controller to resize, so the web view gets its
    // bounds now.
    fit();
    // Navigation comes last, so the handlers are in place before the page can send its first call.
    return webview_->Navigate(page_.c_str());
  }

  // A call from the page: {"id", "method", "args"}; answered on this window's thread.
  void receive(const std::string& text) {
    // With exceptions switched off, bad JSON gives a discarded value. A message without an id is
    // dropped, as no answer could be matched to it.
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("id")) return;
    Json id = message["id"];
    // The callback may run on a worker thread, so it captures the handle and the id by value and
    // leaves this object alone.
    HWND hwnd = hwnd_;
    bridge_->call(text, [hwnd, id](BridgeAnswer answer) {
      auto* posted = new Answer{id, std::move(answer)};
      // Once posted, the answer belongs to the kAnswer case, which deletes it; if posting fails,
      // it is still owned here.
      if (!PostMessageW(hwnd, kAnswer, 0, reinterpret_cast<LPARAM>(posted))) delete posted;  // window gone
    });
  }

  void answer(const Answer& a) {
    if (!webview_) return;
    std::string text;
    if (a.answer.ok) {
      // The result is already JSON text and is spliced in as it stands: id 7 with result [1] gives
      // {"id":7,"ok":true,"result":[1]}. The error below is plain text, so it goes through the
      // JSON writer to be escaped.
      text = "{\"id\":" + bridge_json_text(a.id) + ",\"ok\":true,\"result\":" + a.answer.json + "}";
    } else {
      text = bridge_json_text(Json{{"id", a.id}, {"ok", false}, {"error", a.answer.error}});
    }
    webview_->PostWebMessageAsString(support::win::to_wide(text).c_str());
  }

  // Stretches the web view over the whole client area; without a controller it changes nothing.
  void fit() {
    RECT bounds;
    GetClientRect(hwnd_, &bounds);
    if (controller_) controller_->put_Bounds(bounds);
  }

  void shown() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      // Copied so that the callbacks run without the lock: one that calls on_shown would otherwise
      // deadlock on the mutex.
      callbacks = shown_;
    }
    for (auto& callback : callbacks) callback();
  }

  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32WebWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Windows sends WM_GETMINMAXINFO before WM_NCCREATE, so the first messages find no object yet.
    if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
    switch (message) {
      case WM_SIZE:
        self->fit();
        return 0;
      case WM_GETMINMAXINFO: {
        // The minimum is meant for the client area, so the frame is added. With 8-pixel borders
        // and a 31-pixel top, 380 x 520 becomes {-8, -31, 388, 528}, a window of 396 x 559.
        RECT frame{0, 0, self->min_width_, self->min_height_};
        AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        info->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
        return 0;
      }
      case WM_SHOWWINDOW:
        // wparam is nonzero when the window is being shown and zero when it is being hidden.
        if (wparam) self->shown();
        break;
      case kShow:
        // SW_SHOW would leave a minimised window minimised, so that case needs SW_RESTORE.
        ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(hwnd);
        return 0;
      case kDestroy:
        DestroyWindow(hwnd);
        return 0;
      case kAnswer: {
        // Takes ownership first, so the answer is freed even if sending it throws.
        std::unique_ptr<Answer> posted(reinterpret_cast<Answer*>(lparam));
        self->answer(*posted);
        return 0;
      }
      case WM_DESTROY:
        self->closed_ = true;
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  std::shared_ptr<ScriptBridge> bridge_;
  int min_width_;
  int min_height_;
  std::wstring page_;
  HWND hwnd_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;  // window thread only
  ICoreWebView2* webview_ = nullptr;               // window thread only
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> shown_;  // guarded by mutex_
};

}  // namespace

// Returns before the web view is ready; the page loads once run() pumps messages.
std::unique_ptr<WebWindow> create_web_window(const WindowSpec& spec, ScriptHandler handler) {
  return std::make_unique<Win32WebWindow>(spec, std::move(handler));
}

}  // namespace qox::gui
