#pragma once
// What the Windows host asks of the UI engine's native embedding interface. The engine library
// the program links provides these (a stand-in in the tests).
#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

// Paths are relative to the program's folder and stay so.
struct EngineProject {
  std::wstring assetsPath;
  std::wstring icuDataPath;
  std::wstring appModulePath;
  std::string entrypoint;                        // empty: the module's own entry
  std::vector<std::string> entrypointArguments;  // UTF-8
  int gpuPreference = 0;
  int uiThreadPolicy = 0;
};

// "data\<assets>", "data\icudtl.dat", "data\app.so"; no entry name, no arguments.
EngineProject MakeEngineProject(const std::wstring &base, const std::wstring &assetsFolder);

// Owns the engine and its view.
class EngineViewController {
 public:
  virtual ~EngineViewController() = default;
  virtual bool HasEngine() const = 0;
  virtual bool HasView() const = 0;
  virtual HWND ViewWindow() const = 0;
  // The registrar through which the plug-in of that name attaches itself to the engine.
  virtual void *PluginRegistrar(const char *name) = 0;
  // Runs once, after the next frame has been rendered.
  virtual void SetNextFrameCallback(std::function<void()> callback) = 0;
  virtual void ForceRedraw() = 0;
  // A result when an engine component or a plug-in consumed the message.
  virtual std::optional<LRESULT> HandleTopLevelWindowProc(HWND window, UINT message, WPARAM wparam,
                                                          LPARAM lparam) = 0;
  virtual void ReloadSystemFonts() = 0;
};

// Creates the engine from the project, starts it and creates a view of the size (physical
// pixels). On failure the engine writes "Failed to create view controller." to standard error
// and the controller answers that it has no view.
std::unique_ptr<EngineViewController> CreateEngineViewController(int width, int height,
                                                                 const EngineProject &project);
UINT EngineDpiForMonitor(HMONITOR monitor);
// The engine re-reads the process's standard streams (after a console was opened).
void EngineResyncOutputStreams();

// Registration functions of the native plug-in libraries the program links.
void RegisterFileDropPlugin(void *registrar);
void RegisterFileDialogsPlugin(void *registrar);
void RegisterSecureStoragePlugin(void *registrar);
void RegisterScreenInfoPlugin(void *registrar);
void RegisterUrlOpenerPlugin(void *registrar);
void RegisterWebViewPlugin(void *registrar);
void RegisterWindowManagerPlugin(void *registrar);

}  // namespace host
