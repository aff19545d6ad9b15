/*
 * Stands in for the window's operations in tests: each request is appended as text to calls
 * instead of being carried out, size and maximized state come from fields the test sets, and tell
 * passes an event to every added listener.
 */
#pragma once
// Window operations that only record what they were asked.
#include "app/ui/window_ops.h"

#include <QStringList>
#include <vector>

class FakeWindowOps : public velun::ui::WindowOps {
 public:
  // Entries look like "size 1200x800" or "resize N", where N is the integer value of the edge
  // flags.
  QStringList calls;
  bool maximized = false;
  QSizeF windowSize{1440, 880};
  std::vector<platform::plugins::WindowListener *> listeners;

  void minimize() override { calls << QStringLiteral("minimize"); }
  void maximize() override { calls << QStringLiteral("maximize"); }
  void unmaximize() override { calls << QStringLiteral("unmaximize"); }
  // Only reads the field: maximize and unmaximize record a call but never change it.
  bool isMaximized() const override { return maximized; }
  void close() override { calls << QStringLiteral("close"); }
  QSizeF size() const override { return windowSize; }
  void setSize(QSizeF s) override {
    calls << QStringLiteral("size %1x%2").arg(s.width()).arg(s.height());
  }
  void startDragging() override { calls << QStringLiteral("drag"); }
  void startResizing(Qt::Edges edges) override { calls << QStringLiteral("resize %1").arg(int(edges)); }
  void addListener(platform::plugins::WindowListener *l) override { listeners.push_back(l); }
  // std::erase drops every copy of the pointer, so a listener added twice goes with one removal.
  void removeListener(platform::plugins::WindowListener *l) override { std::erase(listeners, l); }
  void tell(platform::plugins::WindowEvent e) {
    for (auto *l : listeners) l->onWindowEvent(e);
  }
};
