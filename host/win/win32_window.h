#pragma once
// The host's top-level Win32 window: one window class per process, created hidden and scaled to
// its monitor's DPI, a dark or light frame after the user's app theme, one embedded child kept
// over the client area.
#include <windows.h>

#include <string>

namespace host {

class Win32Window {
 public:
  struct Point {
    int x;
    int y;
  };
  struct Size {
    int width;
    int height;
  };

  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window &) = delete;
  Win32Window &operator=(const Win32Window &) = delete;

  // Logical origin and size, scaled by the DPI of the monitor nearest the origin. True when
  // the window exists and OnCreate succeeded.
  bool CreateNativeWindow(const std::wstring &title, const Point &origin, const Size &size);
  void DestroyNativeWindow();
  RECT GetClientRectangle() const;
  void EmbedChild(HWND child);
  void SetQuitWhenClosed(bool quitWhenClosed);
  // SW_SHOWNORMAL; true when the window was visible before.
  bool MakeVisible();
  HWND GetHandle() const { return windowHandle_; }

  // "AppsUseLightTheme" 0 gives a dark frame, any other value a light one; unreadable: unchanged.
  static void ApplyTitleBarTheme(HWND window);
  static int LiveWindowCount();
  static const wchar_t *ClassName();

  // Test seam: the DWM call that sets attribute 20.
  using SetWindowAttributeFn = HRESULT(WINAPI *)(HWND, DWORD, LPCVOID, DWORD);
  static SetWindowAttributeFn setWindowAttribute;

 protected:
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
  virtual bool OnCreate();
  virtual void OnWindowDestroyed();

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;

  bool quitWhenClosed_ = false;
  HWND windowHandle_ = nullptr;
  HWND childHandle_ = nullptr;
};

}  // namespace host
