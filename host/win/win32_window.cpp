/*
 * Implements the Win32 top-level window that the host embeds the engine's view in.
 * CreateNativeWindow registers the window class on first use and creates the window hidden at a
 * DPI-scaled size, passing `this` through the creation parameters. WindowProcedure stores that
 * pointer at WM_NCCREATE and forwards every later message to the virtual HandleMessage. Subclasses
 * hook OnCreate, which runs once the handle is set, and OnWindowDestroyed, which runs on every
 * DestroyNativeWindow. A process-wide count of live Win32Window objects decides when the class is
 * unregistered.
 */
#include "host/win/win32_window.h"

#include <dwmapi.h>

#include "host/utils.h"
#include "host/win/engine_view.h"

namespace host {

namespace {

constexpr const wchar_t kWindowClassName[] = L"VELUN_MAIL_HOST_WINDOW";
constexpr DWORD kUseImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr int kAppIcon = 101;

// Counts Win32Window objects, not open windows, and drops only in the destructor. Example: one
// window gives 1 while it lives and 0 inside its destructor, where DestroyNativeWindow unregisters
// the class, so a later window registers it again.
int liveWindowCount = 0;

// Created on first use, never freed: unregistering may happen while statics are torn down.
struct WindowClassRecord {
  bool registered = false;
};
WindowClassRecord &windowClass() {
  static WindowClassRecord *record = new WindowClassRecord;
  return *record;
}

using EnableNonClientDpiScalingFn = BOOL(WINAPI *)(HWND);

}  // namespace

Win32Window::SetWindowAttributeFn Win32Window::setWindowAttribute = ::DwmSetWindowAttribute;

Win32Window::Win32Window() { ++liveWindowCount; }

Win32Window::~Win32Window() {
  --liveWindowCount;
  DestroyNativeWindow();
}

int Win32Window::LiveWindowCount() { return liveWindowCount; }
const wchar_t *Win32Window::ClassName() { return kWindowClassName; }

bool Win32Window::CreateNativeWindow(const std::wstring &title, const Point &origin, const Size &size) {
  // Any earlier window of this object is destroyed first, and OnWindowDestroyed runs before the
  // new one is made.
  DestroyNativeWindow();
  WindowClassRecord &record = windowClass();
  if (!record.registered) {
    WNDCLASSW wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WindowProcedure;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(kAppIcon));
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClassName;
    ::RegisterClassW(&wc);
    record.registered = true;  // a failure shows as a failed window creation
  }
  // The DPI comes from the monitor nearest the requested origin, even when the point lies on no
  // monitor.
  const HMONITOR monitor = ::MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
  const ScaledBounds b = ScaleForDpi(origin.x, origin.y, size.width, size.height, EngineDpiForMonitor(monitor));
  HWND window = ::CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, b.x, b.y, b.width,
                                  b.height, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
  if (!window) return false;
  ApplyTitleBarTheme(window);
  // OnCreate runs only after WM_NCCREATE has stored windowHandle_, so subclasses can size and
  // parent children against it.
  return OnCreate();
}

void Win32Window::DestroyNativeWindow() {
  OnWindowDestroyed();
  if (windowHandle_) {
    HWND window = windowHandle_;
    // Cleared before DestroyWindow, which sends WM_DESTROY and so re-enters DestroyNativeWindow;
    // with the handle already null, that nested call skips DestroyWindow.
    windowHandle_ = nullptr;
    ::DestroyWindow(window);
  }
  if (liveWindowCount == 0) {
    ::UnregisterClassW(kWindowClassName, nullptr);
    windowClass().registered = false;
  }
}

RECT Win32Window::GetClientRectangle() const {
  RECT r{};
  ::GetClientRect(windowHandle_, &r);
  return r;
}

void Win32Window::EmbedChild(HWND child) {
  childHandle_ = child;
  ::SetParent(child, windowHandle_);
  const RECT r = GetClientRectangle();
  ::MoveWindow(child, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
  ::SetFocus(child);
}

void Win32Window::SetQuitWhenClosed(bool quitWhenClosed) { quitWhenClosed_ = quitWhenClosed; }

bool Win32Window::MakeVisible() { return ::ShowWindow(windowHandle_, SW_SHOWNORMAL) != 0; }

void Win32Window::ApplyTitleBarTheme(HWND window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  const LSTATUS read =
      ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  if (read != ERROR_SUCCESS) return;
  const BOOL dark = light == 0 ? TRUE : FALSE;
  // Goes through the static pointer so that tests can replace the DWM call.
  setWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof(dark));
}

LRESULT CALLBACK Win32Window::WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  // Messages that come before WM_NCCREATE find no pointer in GWLP_USERDATA and go to
  // DefWindowProcW below.
  if (message == WM_NCCREATE) {
    auto *create = reinterpret_cast<CREATESTRUCTW *>(lparam);
    auto *self = static_cast<Win32Window *>(create->lpCreateParams);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    // EnableNonClientDpiScaling is looked up at run time; where User32 lacks it, the call is
    // skipped.
    if (HMODULE user32 = ::LoadLibraryA("User32.dll")) {
      auto enable = reinterpret_cast<EnableNonClientDpiScalingFn>(
          reinterpret_cast<void *>(::GetProcAddress(user32, "EnableNonClientDpiScaling")));
      if (enable) enable(window);
      ::FreeLibrary(user32);
    }
    // Set here, before CreateWindowExW returns, so the handlers of the messages that follow can
    // already use the handle.
    self->windowHandle_ = window;
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  auto *self = reinterpret_cast<Win32Window *>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self) return self->HandleMessage(window, message, wparam, lparam);
  return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  switch (message) {
    case WM_DESTROY:
      // Cleared so that DestroyNativeWindow does not call DestroyWindow on the window already
      // being destroyed, while subclasses still get OnWindowDestroyed; PostQuitMessage then ends
      // the thread's GetMessageW loop.
      windowHandle_ = nullptr;
      DestroyNativeWindow();
      if (quitWhenClosed_) ::PostQuitMessage(0);
      return 0;
    case WM_SIZE: {
      const RECT r = GetClientRectangle();
      // Keeps the embedded child covering the whole client area after every resize.
      if (childHandle_) ::MoveWindow(childHandle_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
      return 0;
    }
    case WM_ACTIVATE:
      if (childHandle_) ::SetFocus(childHandle_);
      return 0;
    case WM_DPICHANGED: {
      // lparam carries the rectangle Windows suggests for the new DPI; adopting it rescales the
      // window, and the resulting size change reaches WM_SIZE and the child.
      const auto *suggested = reinterpret_cast<const RECT *>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      // The theme may have changed, so the registry value is read again.
      ApplyTitleBarTheme(window);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

bool Win32Window::OnCreate() { return true; }

void Win32Window::OnWindowDestroyed() {}

}  // namespace host
