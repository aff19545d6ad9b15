#pragma once
// What crosses between the host and the app module: abstract classes only. The host registers
// its native services here, the app module looks them up by name.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QEvent;
class QWidget;

namespace platform::plugins {

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The name the app module looks the plug-in up by; each interface has its own kName.
  virtual QString name() const = 0;
};

// Sees the top-level window's events before the host does. A result consumes the event
// (true: handled, stop; false: refused, stop); no result lets it pass on.
using WindowEventDelegate = std::function<std::optional<bool>(QEvent *event)>;

class PluginRegistrar {
 public:
  virtual ~PluginRegistrar() = default;

  // Registering, by the host: plug-ins keep the order they were added in.
  virtual void addPlugin(std::unique_ptr<Plugin> plugin) = 0;
  virtual void addWindowEventDelegate(WindowEventDelegate delegate) = 0;
  // The engine's view; its window() is the top-level window once the host has embedded it.
  virtual QWidget *view() const = 0;

  // Looking up, by the app module. Null when no plug-in of that name is registered.
  virtual Plugin *plugin(const QString &name) const = 0;
  virtual QStringList pluginNames() const = 0;
};

// The plug-in behind interface T (which names itself T::kName), or null.
template <class T>
T *findPlugin(const PluginRegistrar *registrar) {
  if (!registrar) return nullptr;
  Plugin *p = registrar->plugin(QString::fromLatin1(T::kName));
  // Names are unique per interface, so the name check stands in for RTTI, which is not
  // reliable between a program and a module built with hidden symbols.
  if (!p || p->name() != QLatin1String(T::kName)) return nullptr;
  return static_cast<T *>(p);
}

}  // namespace platform::plugins
