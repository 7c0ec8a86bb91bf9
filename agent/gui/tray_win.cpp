// The Windows notification-area icon: a hidden message window with its own message loop on the
// thread qox-tray, which also runs the menu's actions.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/gui/tray.hpp"
#include "agent/support/log.hpp"
#include "agent/support/type_name.hpp"
#include "agent/support/wide_text_win.hpp"

namespace qox::gui {

namespace {

// Shows one icon in the notification area and turns clicks on it into calls on the shared tray
// menu. The installing thread prepares the image and the icon, and a failure there throws to its
// caller; a detached thread then creates the hidden window, adds the icon and pumps messages. The
// window procedure finds its object through the window's user data: a left click shows the main
// window, a right click opens the popup, and the user's choice comes back as WM_COMMAND.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kFirstCommand = 100;  // menu entry i has the command id kFirstCommand + i
constexpr wchar_t kWindowClass[] = L"QoxTrayWindow";

std::shared_ptr<spdlog::logger> logger() { return support::get_logger("qox.gui.tray"); }

// A 32-bit icon with its alpha from an RGBA image.
HICON make_icon(const RgbaImage& image) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour =
      CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour) throw std::runtime_error("CreateDIBSection failed");
  auto* out = static_cast<unsigned char*>(bits);
  // Rows of 4-byte pixels need no padding in a DIB, so one running index serves both buffers. The
  // masks above put blue in the lowest byte: the pixel 10 20 30 FF becomes 30 20 10 FF.
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {  // RGBA -> BGRA
    out[i] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i];
    out[i + 3] = image.pixels[i + 3];
  }
  HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are deleted here whether it succeeded or not,
  // before the check below can throw.
  DeleteObject(colour);
  DeleteObject(mask);
  if (!icon) throw std::runtime_error("CreateIconIndirect failed");
  return icon;
}

// One icon in the notification area, owned by the keep-alive list.
struct TrayIcon {
  std::shared_ptr<TrayMenu> menu;
  HICON icon = nullptr;
  HWND window = nullptr;
  // Kept after the icon is added, because remove() names the icon to delete by the same window and
  // id.
  NOTIFYICONDATAW data{};

  void remove() {
    if (window) Shell_NotifyIconW(NIM_DELETE, &data);
  }

  void show_menu() {
    HMENU popup = CreatePopupMenu();
    const auto& entries = tray_menu();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].command == TrayCommand::separator) {
        AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
      } else {
        // The id carries the entry's position with separators counted: entry 3 gets id 103, and
        // procedure turns 103 back into 3.
        AppendMenuW(popup, MF_STRING, kFirstCommand + i, support::win::to_wide(entries[i].title).c_str());
        if (entries[i].is_default) SetMenuDefaultItem(popup, kFirstCommand + static_cast<UINT>(i), FALSE);
      }
    }
    POINT at;
    GetCursorPos(&at);
    SetForegroundWindow(window);  // so the menu closes when the user clicks elsewhere
    // Blocks until the menu closes. Without TPM_RETURNCMD the choice reaches the window as
    // WM_COMMAND, not as a return value.
    TrackPopupMenu(popup, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    DestroyMenu(popup);
  }

  // Looks the entry up in tray_menu() again, so the list must keep the order it had when the popup
  // was built.
  void perform(std::size_t index) {
    const auto& entries = tray_menu();
    if (index >= entries.size()) return;
    if (entries[index].command == TrayCommand::quit) {
      // The icon leaves the notification area and its loop ends before the client stops.
      menu->quit([this] {
        remove();
        // Ends the loop of the thread that calls it, so this has to run on qox-tray for run() to
        // return.
        PostQuitMessage(0);
      });
    } else {
      menu->perform(entries[index].command);
    }
  }

  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // Null for messages that arrive while CreateWindowExW is still running, since run() stores the
    // pointer afterwards; those get the default handling.
    auto* self = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // A C++ exception must not unwind through the system's message dispatch. Caught here, a failed
    // menu action is logged and the loop goes on.
    try {
      if (self && message == kTrayMessage) {
        if (LOWORD(lparam) == WM_LBUTTONUP) self->menu->show_window();
        if (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_CONTEXTMENU) self->show_menu();
        return 0;
      }
      if (self && message == WM_COMMAND && LOWORD(wparam) >= kFirstCommand) {
        self->perform(LOWORD(wparam) - kFirstCommand);
        return 0;
      }
    } catch (const std::exception& e) {
      logger()->error("托盘菜单出错：{}: {}", support::type_name(e), e.what());
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  // On qox-tray: the window, the icon, then the loop until "退出".
  void run() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW cls{};
    cls.lpfnWndProc = procedure;
    cls.hInstance = instance;
    cls.lpszClassName = kWindowClass;
    RegisterClassW(&cls);
    window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (!window) throw std::runtime_error("CreateWindowEx failed: " + std::to_string(GetLastError()));
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = icon;
    const std::wstring tip = support::win::to_wide(TRAY_TOOLTIP);
    // Copies at most one character less than the field holds; data starts zeroed, so a long
    // tooltip is cut and still ends in a null.
    wcsncpy(data.szTip, tip.c_str(), sizeof data.szTip / sizeof data.szTip[0] - 1);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) throw std::runtime_error("Shell_NotifyIcon failed");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
};

class WindowsTray final : public TrayBackend {
 public:
  void install(WebWindow&, std::shared_ptr<TrayMenu> menu) override {
    RgbaImage image;
    if (auto path = tray_icon_path()) {
      image = read_png_image(*path);  // a file that cannot be read ends the installation
    } else {
      logger()->warn(TRAY_WIN_NO_ICON);
      image = placeholder_tray_image();
    }
    auto icon = std::make_shared<TrayIcon>();
    icon->menu = std::move(menu);
    icon->icon = make_icon(image);
    run_icon_detached(icon, [icon] { icon->run(); });
    logger()->info(TRAY_WIN_INSTALLED);
  }
};

}  // namespace

std::unique_ptr<TrayBackend> native_tray_backend() { return std::make_unique<WindowsTray>(); }

}  // namespace qox::gui
