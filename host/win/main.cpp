// velun_mail on Windows: console, COM apartment, the engine's project, the window, the loop.
#include <windows.h>
#include <objbase.h>

#include "host/utils.h"
#include "host/win/host_window.h"

namespace {

// The folder the engine's build puts its assets in, under "data".
constexpr const wchar_t kAssetsFolder[] = L"assets";

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::IsDebuggerPresent()) host::AttachDebugConsole();
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  host::EngineProject project = host::MakeEngineProject(L"data", kAssetsFolder);
  project.entrypointArguments = host::GetArgumentsUtf8();

  host::HostWindow window(project);
  if (!window.CreateNativeWindow(L"velun_mail", {10, 10}, {1280, 720})) return EXIT_FAILURE;
  window.SetQuitWhenClosed(true);

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  ::CoUninitialize();
  return EXIT_SUCCESS;
}
