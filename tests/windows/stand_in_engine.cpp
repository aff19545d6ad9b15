/*
 * Implements the host engine interface for the tests: CreateEngineViewController returns a
 * Controller that counts itself in the shared Record and uses a plain child window as its view.
 * ForceRedraw posts a private message that viewProcedure turns into frameRendered, which runs the
 * pending next-frame callback. The Register*Plugin functions only append their names to Record.
 * When the project's first entry argument is --report=FILE, the first frame writes the top
 * window's visibility and the other arguments in hex to FILE and closes that window; a following
 * --fail makes the controller come up without a view.
 */
#include "tests/windows/stand_in_engine.h"

#include <cstdio>
#include <fstream>

namespace standin {

// Every caller shares this one Record; tests reset it by assigning a fresh Record.
Record &record() {
  static Record r;
  return r;
}

namespace {

constexpr UINT kFrame = WM_APP + 1;
constexpr wchar_t kViewClass[] = L"StandInEngineView";

// The program form (velun_mail.exe built with this stand-in): a first argument "--report=FILE"
// makes the first frame write the window's state and the other arguments to FILE, in hex, and
// then close the window.
std::string reportPath;
std::vector<std::string> reportedArguments;

// Two lowercase digits per byte, high nibble first: 0x41 gives 41, 0xC3 gives c3.
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class View;

LRESULT CALLBACK viewProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

class Controller : public host::EngineViewController {
 public:
  // Counts and size are recorded before the failure check, so a failed view still counts as
  // created and HasView then reports false. The class is registered once per process, and the
  // controller's address in GWLP_USERDATA lets viewProcedure reach it.
  Controller(int width, int height) {
    ++record().created;
    record().lastWidth = width;
    record().lastHeight = height;
    if (record().failView) {
      std::fputs("Failed to create view controller.\n", stderr);
      return;
    }
    static bool registered = false;
    if (!registered) {
      WNDCLASSW wc{};
      wc.lpfnWndProc = viewProcedure;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = kViewClass;
      ::RegisterClassW(&wc);
      registered = true;
    }
    view_ = ::CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height, ::GetDesktopWindow(),
                              nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ::SetWindowLongPtrW(view_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  // Clearing the user data first means viewProcedure finds no controller for this object once
  // destruction begins.
  ~Controller() override {
    ++record().destroyed;
    if (view_) {
      ::SetWindowLongPtrW(view_, GWLP_USERDATA, 0);
      ::DestroyWindow(view_);
    }
  }
  bool HasEngine() const override { return true; }
  bool HasView() const override { return view_ != nullptr; }
  HWND ViewWindow() const override { return view_; }
  void *PluginRegistrar(const char *name) override {
    record().registrars.push_back(name);
    return this;
  }
  void SetNextFrameCallback(std::function<void()> callback) override { nextFrame_ = std::move(callback); }
  // Posting makes the frame arrive only when the host pumps messages, as a render finishing later
  // would.
  void ForceRedraw() override { ::PostMessageW(view_, kFrame, 0, 0); }
  // Returning 0 claims the message for the engine; nullopt leaves it to the host.
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND, UINT message, WPARAM, LPARAM) override {
    if (record().consumeMessage != 0 && message == record().consumeMessage) return 0;
    return std::nullopt;
  }
  void ReloadSystemFonts() override { ++record().fontReloads; }

  // The callback is moved to a local before it runs, so a callback it sets from inside is stored
  // in nextFrame_ without destroying the running one.
  void frameRendered() {
    ++record().framesReported;
    if (auto callback = std::move(nextFrame_)) callback();
    if (!reportPath.empty()) writeReportAndClose();
  }

 private:
  // The file is closed before WM_CLOSE is posted, so its content is complete when the window goes.
  void writeReportAndClose() {
    HWND top = ::GetAncestor(view_, GA_ROOT);
    std::ofstream out(reportPath, std::ios::binary);
    out << "visible " << (::IsWindowVisible(top) ? 1 : 0) << "\n";
    for (const std::string &argument : reportedArguments) out << "arg " << hex(argument) << "\n";
    out.close();
    ::PostMessageW(top, WM_CLOSE, 0, 0);
  }

  HWND view_ = nullptr;
  std::function<void()> nextFrame_;
};

LRESULT CALLBACK viewProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kFrame) {
    if (auto *c = reinterpret_cast<Controller *>(::GetWindowLongPtrW(window, GWLP_USERDATA))) c->frameRendered();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void registerPlugin(const char *name) { record().registered.push_back(name); }

}  // namespace standin

namespace host {

// rfind at position 0 is a starts-with test, and substr(9) drops "--report=": "--report=out.txt"
// gives "out.txt". failView is set before the Controller is built because its constructor reads
// it.
std::unique_ptr<EngineViewController> CreateEngineViewController(int width, int height,
                                                                 const EngineProject &project) {
  const std::vector<std::string> &arguments = project.entrypointArguments;
  if (!arguments.empty() && arguments[0].rfind("--report=", 0) == 0) {
    standin::reportPath = arguments[0].substr(9);
    standin::reportedArguments.assign(arguments.begin() + 1, arguments.end());
    if (!standin::reportedArguments.empty() && standin::reportedArguments[0] == "--fail") standin::record().failView = true;
  }
  return std::make_unique<standin::Controller>(width, height);
}

// Every monitor reports Record's dpi, which the tests set to try each scale.
UINT EngineDpiForMonitor(HMONITOR) { return standin::record().dpi; }

void EngineResyncOutputStreams() {}

void RegisterFileDropPlugin(void *) { standin::registerPlugin("file_drop"); }
void RegisterFileDialogsPlugin(void *) { standin::registerPlugin("file_dialogs"); }
void RegisterSecureStoragePlugin(void *) { standin::registerPlugin("secure_storage"); }
void RegisterScreenInfoPlugin(void *) { standin::registerPlugin("screen_info"); }
void RegisterUrlOpenerPlugin(void *) { standin::registerPlugin("url_opener"); }
void RegisterWebViewPlugin(void *) { standin::registerPlugin("web_view"); }
void RegisterWindowManagerPlugin(void *) { standin::registerPlugin("window_manager"); }

}  // namespace host
