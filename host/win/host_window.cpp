/*
 * Ties the engine's view controller to the Win32 window's lifetime. OnCreate runs from
 * CreateNativeWindow once the window exists: it builds the controller at the client size,
 * registers the plug-ins, embeds the view and keeps the window hidden until the first rendered
 * frame calls MakeVisible. Every message goes to the controller first, and only what it leaves
 * unhandled reaches Win32Window::HandleMessage. The controller is released when the window is
 * destroyed, or else in the destructor.
 */
#include "host/win/host_window.h"

namespace host {

EngineProject MakeEngineProject(const std::wstring &base, const std::wstring &assetsFolder) {
  EngineProject project;
  project.assetsPath = base + L"\\" + assetsFolder;
  project.icuDataPath = base + L"\\icudtl.dat";
  project.appModulePath = base + L"\\app.so";
  return project;
}

HostWindow::HostWindow(const EngineProject &project) : project_(project) {}

// The base destructor's DestroyNativeWindow can only reach Win32Window's own OnWindowDestroyed, so
// the controller is released here.
HostWindow::~HostWindow() { viewController_.reset(); }

void HostWindow::RegisterNativePlugins(EngineViewController &engine) {
  struct Plugin {
    const char *name;
    void (*registerWith)(void *registrar);
  };
  // The fixed order; the SDK's core plug-in, third in it, is not available here.
  static constexpr Plugin kPlugins[] = {
      {"file_drop", RegisterFileDropPlugin},     {"file_dialogs", RegisterFileDialogsPlugin},
      {"secure_storage", RegisterSecureStoragePlugin}, {"screen_info", RegisterScreenInfoPlugin},
      {"url_opener", RegisterUrlOpenerPlugin},   {"web_view", RegisterWebViewPlugin},
      {"window_manager", RegisterWindowManagerPlugin}};
  for (const Plugin &plugin : kPlugins) plugin.registerWith(engine.PluginRegistrar(plugin.name));
}

bool HostWindow::OnCreate() {
  if (!Win32Window::OnCreate()) return false;
  const RECT frame = GetClientRectangle();
  // The new controller replaces an earlier one only once it exists.
  std::unique_ptr<EngineViewController> controller =
      CreateEngineViewController(frame.right - frame.left, frame.bottom - frame.top, project_);
  viewController_ = std::move(controller);
  if (!viewController_ || !viewController_->HasEngine() || !viewController_->HasView()) return false;
  RegisterNativePlugins(*viewController_);
  EmbedChild(viewController_->ViewWindow());
  // The window was created without WS_VISIBLE, so it appears only once the engine has drawn;
  // ForceRedraw below asks for that first frame.
  viewController_->SetNextFrameCallback([this] { MakeVisible(); });
  viewController_->ForceRedraw();
  return true;
}

LRESULT HostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  if (viewController_) {
    if (std::optional<LRESULT> result = viewController_->HandleTopLevelWindowProc(window, message, wparam, lparam))
      return *result;
  }
  // After the engine reloads its fonts, the font change still goes on to the default handling.
  if (message == WM_FONTCHANGE && viewController_) viewController_->ReloadSystemFonts();
  return Win32Window::HandleMessage(window, message, wparam, lparam);
}

void HostWindow::OnWindowDestroyed() {
  if (viewController_) {
    // Moved out first, so a message that arrives while the controller is being torn down finds
    // viewController_ empty.
    std::unique_ptr<EngineViewController> ending = std::move(viewController_);
    ending.reset();
  }
  Win32Window::OnWindowDestroyed();
}

}  // namespace host
