// Stand-in for the WebView2 SDK's WebView2.h (NuGet package Microsoft.Web.WebView2), for
// scripts/check-windows.sh only: the interfaces and members that agent/gui/web_window_win.cpp
// uses, declared as the SDK declares them, so the Windows branch is compiled without the SDK.
// The real build takes the SDK's own header (see WEBVIEW2_DIR in agent/gui/window.cmake).
#pragma once
#include <objbase.h>
#include <windows.h>

// Filled in by the add_ methods to identify one registration.
struct EventRegistrationToken {
  __int64 value;
};

// The handler interfaces below take pointers to these types before their definitions appear.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// COM calls go through vtable slots in declaration order. As these interfaces list only part of
// the SDK's members, code compiled against them can be type-checked but must not be run against
// the real runtime.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL enabled) = 0;
};
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // The string is allocated for the caller, who frees it with CoTaskMemFree. The call fails when
  // the page posted something other than a string.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  // This string, too, is the caller's to free with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // TRUE stops the navigation, so a handler can decide by the address before the page loads.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  // TRUE tells WebView2 that the host dealt with the request, so it opens no popup window of its
  // own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};
// The host implements the handler interfaces. Besides Invoke, an implementation must supply
// QueryInterface, AddRef and Release from IUnknown, because WebView2 holds the handler by
// reference count.
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  // The page receives this as a string message; the opposite direction arrives through
  // WebMessageReceived.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
};
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  // The rectangle is in the parent window's client coordinates and does not follow the parent's
  // size, so the host sets it again on resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // Check result before using controller; to keep the pointer after Invoke returns, the handler
  // must add a reference.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2Environment : IUnknown {
  // Creation is asynchronous: the controller arrives in the handler, not on return.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
// Left incomplete, since it is only passed by pointer.
struct ICoreWebView2EnvironmentOptions;

// Starts the chain: the environment reaches its handler, which can ask for a controller, which in
// turn gives the webview. The returned HRESULT covers only the start; the outcome comes through
// Invoke, which needs the calling thread to pump messages.
extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
