// The Windows host in one process: text conversion, the window base at several DPIs, the frame
// theme from the registry, and the host window with a stand-in engine.
#include <windows.h>

#include <fstream>
#include <iterator>

#include "host/utils.h"
#include "host/win/host_window.h"
#include "host/win/win32_window.h"
#include "platform/os/version_scan.h"
#include "tests/windows/check.h"
#include "tests/windows/stand_in_engine.h"

namespace {

// Dispatches everything already queued without waiting. PeekMessage with PM_REMOVE takes WM_QUIT
// off the queue, so it is posted again with the same exit code before stopping.
void pump() {
  MSG m;
  while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      ::PostQuitMessage(int(m.wParam));  // keep it for the test that looks for it
      return;
    }
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

// Removes the quit message it finds, so a second call is false unless another is posted.
bool quitPosted() {
  MSG m;
  return ::PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
}

bool classRegistered() {
  WNDCLASSW wc;
  return ::GetClassInfoW(::GetModuleHandleW(nullptr), host::Win32Window::ClassName(), &wc) != 0;
}

// The frame calls the DWM with attribute 20; recorded here instead.
int darkCalls = 0;
BOOL lastDark = FALSE;
// Has the shape of Win32Window::setWindowAttribute; only attribute 20 with a BOOL-sized value is
// counted, and every call returns S_OK.
HRESULT WINAPI recordAttribute(HWND, DWORD attribute, LPCVOID value, DWORD size) {
  if (attribute == 20 && size == sizeof(BOOL)) {
    ++darkCalls;
    lastDark = *static_cast<const BOOL *>(value);
  }
  return S_OK;
}

const wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// A null value deletes AppsUseLightTheme under the current user, giving the absent row; otherwise
// the DWORD is written there.
void setLightTheme(const DWORD *value) {
  if (!value) {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme");
    return;
  }
  ::RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalize, L"AppsUseLightTheme", REG_DWORD, value, sizeof(DWORD));
}

// Compares in screen coordinates: the child's window rectangle must start at the client origin,
// and since GetClientRect's left and top are 0, its right and bottom are the sizes to match.
bool childCoversClient(HWND top, HWND child) {
  RECT client{}, rc{};
  ::GetClientRect(top, &client);
  ::GetWindowRect(child, &rc);
  POINT origin{0, 0};
  ::ClientToScreen(top, &origin);
  return rc.left == origin.x && rc.top == origin.y && rc.right - rc.left == client.right &&
         rc.bottom - rc.top == client.bottom;
}

}  // namespace

// An unpaired high or low surrogate empties the whole result, while a proper pair becomes one
// four-byte sequence.
TEST_CASE("WideToUtf8 on null, empty, valid and invalid text") {
  CHECK(host::WideToUtf8(nullptr).empty());
  CHECK(host::WideToUtf8(L"").empty());
  CHECK(host::WideToUtf8(L"mailto:zo\u00eb@example.org") == "mailto:zo\xc3\xab@example.org");
  const wchar_t pair[] = {0xD83D, 0xDE00, 0};  // U+1F600
  CHECK(host::WideToUtf8(pair) == "\xf0\x9f\x98\x80");
  const wchar_t lone[] = {L'a', 0xD800, L'b', 0};
  CHECK(host::WideToUtf8(lone).empty());
  const wchar_t trailing[] = {L'a', 0xDC00, 0};
  CHECK(host::WideToUtf8(trailing).empty());
}

// record().dpi is what EngineDpiForMonitor returns for any monitor, and position and size scale by
// dpi/96: at 120, 1280x720 becomes 1600x900 and the origin 10 becomes 12.5, shown as 12; at 144
// the size is 1920x1080 and the origin 15.
TEST_CASE("the window is created hidden and scaled to its monitor's DPI") {
  struct Row {
    UINT dpi;
    RECT expected;
  } rows[] = {{96, {10, 10, 1290, 730}}, {120, {12, 12, 1612, 912}}, {144, {15, 15, 1935, 1095}}};
  for (const Row &row : rows) {
    standin::record().dpi = row.dpi;
    host::Win32Window window;
    REQUIRE(window.CreateNativeWindow(L"velun_mail", {10, 10}, {1280, 720}));
    RECT r{};
    ::GetWindowRect(window.GetHandle(), &r);
    CHECK(r.left == row.expected.left && r.top == row.expected.top);
    CHECK(r.right - r.left == row.expected.right - row.expected.left);
    CHECK(r.bottom - r.top == row.expected.bottom - row.expected.top);
    CHECK(!::IsWindowVisible(window.GetHandle()));
  }
  // Restored so later cases start at 96.
  standin::record().dpi = 96;
}

TEST_CASE("the child covers the client area, also after a resize") {
  host::Win32Window window;
  REQUIRE(window.CreateNativeWindow(L"t", {10, 10}, {640, 480}));
  // The child starts under the desktop window; EmbedChild must reparent it to the host.
  HWND child = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, ::GetDesktopWindow(), nullptr,
                                 nullptr, nullptr);
  window.EmbedChild(child);
  CHECK(::GetParent(child) == window.GetHandle());
  CHECK(childCoversClient(window.GetHandle(), child));
  ::SetWindowPos(window.GetHandle(), nullptr, 0, 0, 900, 700, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  pump();
  CHECK(childCoversClient(window.GetHandle(), child));
}

TEST_CASE("the quit message is posted on destroy only when asked") {
  for (bool ask : {false, true}) {
    // Each round drains the queue and any leftover quit first, so the check sees only this
    // window's quit.
    pump();
    while (quitPosted()) {
    }
    host::Win32Window window;
    REQUIRE(window.CreateNativeWindow(L"t", {10, 10}, {320, 200}));
    window.SetQuitWhenClosed(ask);
    ::DestroyWindow(window.GetHandle());
    // Destroying the native window also clears the object's handle.
    CHECK(window.GetHandle() == nullptr);
    CHECK(quitPosted() == ask);
  }
}

// The class stays registered while any Win32Window object is alive and is gone once
// LiveWindowCount falls to 0.
TEST_CASE("the window class is unregistered when the last window object goes away") {
  {
    host::Win32Window first;
    REQUIRE(first.CreateNativeWindow(L"a", {10, 10}, {320, 200}));
    {
      host::Win32Window second;
      REQUIRE(second.CreateNativeWindow(L"b", {10, 10}, {320, 200}));
      CHECK(host::Win32Window::LiveWindowCount() == 2);
    }
    CHECK(classRegistered());
  }
  CHECK(host::Win32Window::LiveWindowCount() == 0);
  CHECK(!classRegistered());
}

TEST_CASE("AppsUseLightTheme 0, 1 and absent give dark, light and unchanged") {
  // The DWM call is redirected before any window exists, so the call made during creation is
  // recorded.
  host::Win32Window::setWindowAttribute = recordAttribute;
  const DWORD dark = 0, light = 1;
  struct Row {
    const DWORD *value;
    int calls;
    BOOL dark;
  } rows[] = {{&dark, 1, TRUE}, {&light, 1, FALSE}, {nullptr, 0, FALSE}};
  for (const Row &row : rows) {
    setLightTheme(row.value);
    darkCalls = 0;
    lastDark = FALSE;
    host::Win32Window window;
    REQUIRE(window.CreateNativeWindow(L"t", {10, 10}, {320, 200}));
    CHECK(darkCalls == row.calls);
    CHECK(lastDark == row.dark);
    // The system's colour change reads the value again.
    ::SendMessageW(window.GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    // Each row's count doubles, and the absent row stays at 0.
    CHECK(darkCalls == row.calls * 2);
  }
  setLightTheme(nullptr);
}

TEST_CASE("the host window shows at the engine's first frame and registers the plug-ins in order") {
  // A fresh Record makes counts and lists start empty. MakeEngineProject joins with a backslash:
  // data and assets give data\assets, with icudtl.dat and app.so directly under data.
  standin::record() = standin::Record{};
  host::EngineProject project = host::MakeEngineProject(L"data", L"assets");
  CHECK(project.assetsPath == L"data\\assets");
  CHECK(project.icuDataPath == L"data\\icudtl.dat");
  CHECK(project.appModulePath == L"data\\app.so");
  host::HostWindow window(project);
  REQUIRE(window.CreateNativeWindow(L"velun_mail", {10, 10}, {1280, 720}));
  RECT client = window.GetClientRectangle();
  // The engine view is created at the client size, not the outer window size.
  CHECK(standin::record().lastWidth == client.right && standin::record().lastHeight == client.bottom);
  const std::vector<std::string> order = {"file_drop",   "file_dialogs", "secure_storage", "screen_info",
                                          "url_opener",  "web_view",     "window_manager"};
  CHECK(standin::record().registrars == order);
  CHECK(standin::record().registered == order);
  // The window stays hidden until pump delivers the frame message, which only ForceRedraw posts.
  CHECK(!::IsWindowVisible(window.GetHandle()));
  pump();
  CHECK(standin::record().framesReported == 1);
  CHECK(::IsWindowVisible(window.GetHandle()));
  HWND view = window.Controller()->ViewWindow();
  CHECK(childCoversClient(window.GetHandle(), view));

  // A message the engine consumes never reaches the base handling.
  standin::record().consumeMessage = WM_SIZE;
  ::SetWindowPos(window.GetHandle(), nullptr, 0, 0, 700, 500, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  pump();
  // With WM_SIZE consumed, the base handling never lays the view out again, so it keeps its old
  // size.
  CHECK(!childCoversClient(window.GetHandle(), view));
  standin::record().consumeMessage = 0;
  ::SetWindowPos(window.GetHandle(), nullptr, 0, 0, 800, 600, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  pump();
  CHECK(childCoversClient(window.GetHandle(), view));

  ::SendMessageW(window.GetHandle(), WM_FONTCHANGE, 0, 0);
  // WM_FONTCHANGE reaches the engine as one ReloadSystemFonts call.
  CHECK(standin::record().fontReloads == 1);

  // Destroying the native window ends the engine there, before the loop would end.
  window.SetQuitWhenClosed(true);
  ::DestroyWindow(window.GetHandle());
  // The controller is destroyed exactly once and released, and the quit follows because
  // SetQuitWhenClosed(true) was set.
  CHECK(standin::record().destroyed == 1);
  CHECK(window.Controller() == nullptr);
  CHECK(quitPosted());
}

TEST_CASE("a failing engine view makes the creation fail without a window shown") {
  standin::record() = standin::Record{};
  standin::record().failView = true;
  host::HostWindow window(host::MakeEngineProject(L"data", L"assets"));
  // No registrar is asked for, so plug-ins are registered only once a view exists, and creation
  // returns false with the window hidden.
  CHECK(!window.CreateNativeWindow(L"velun_mail", {10, 10}, {1280, 720}));
  CHECK(!::IsWindowVisible(window.GetHandle()));
  CHECK(standin::record().registrars.empty());
  standin::record().failView = false;
}

TEST_CASE("the version block is read back from the built program") {
  std::ifstream in(VELUN_PROGRAM, std::ios::binary);
  REQUIRE(in.good());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto product = platform::os::findVersionString(bytes, u"ProductVersion");
  REQUIRE(product.has_value());
  CHECK(*product == u"1.0.3+2026110501");
  // find gives npos when there is no '+', and substr then keeps the whole string.
  CHECK(product->substr(0, product->find(u'+')) == u"1.0.3");
  CHECK(platform::os::findVersionString(bytes, u"OriginalFilename") == std::u16string(u"velun_mail.exe"));
  CHECK(platform::os::findVersionString(bytes, u"FileVersion") == std::u16string(u"1.0.3+2026110501"));
}

// The process exit code is runAll's, 0 only when every case passed.
int main() { return wintest::runAll(); }
