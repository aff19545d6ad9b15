/*
 * Adapts the window-management plug-in to the WindowOps interface used by the title bar and the
 * window edges. Each call checks the manager first, so with a null manager every action does
 * nothing and queries give false or an empty size. Resizing bypasses the plug-in and asks the
 * system through the native window of the view's top-level widget.
 */
#include "app/ui/window_ops.h"

#include <QWindow>

namespace velun::ui {

namespace {

class PluginWindowOps final : public WindowOps {
 public:
  PluginWindowOps(platform::plugins::WindowManager *manager, QWidget *view) : m_(manager), view_(view) {}

  void minimize() override {
    if (m_) m_->minimize();
  }
  void maximize() override {
    if (m_) m_->maximize();
  }
  void unmaximize() override {
    if (m_) m_->unmaximize();
  }
  bool isMaximized() const override { return m_ && m_->isMaximized(); }
  void close() override {
    if (m_) m_->close();
  }
  QSizeF size() const override { return m_ ? m_->size() : QSizeF(); }
  void setSize(QSizeF size) override {
    // No position is passed, only the new size, together with the manager's current device pixel
    // ratio.
    if (m_) m_->setBounds(std::nullopt, size, m_->devicePixelRatio(), false);
  }
  void startDragging() override {
    if (m_) m_->startDragging();
  }
  void startResizing(Qt::Edges edges) override {
    // Because the view is a QPointer, a destroyed view turns this call into nothing.
    QWidget *top = view_ ? view_->window() : nullptr;
    if (top && top->windowHandle()) top->windowHandle()->startSystemResize(edges);
  }
  void addListener(platform::plugins::WindowListener *listener) override {
    if (m_) m_->addListener(listener);
  }
  void removeListener(platform::plugins::WindowListener *listener) override {
    if (m_) m_->removeListener(listener);
  }

 private:
  // This pointer is not owned and is never deleted here, so the manager must outlive this object.
  platform::plugins::WindowManager *m_;
  QPointer<QWidget> view_;
};

}  // namespace

std::unique_ptr<WindowOps> pluginWindowOps(platform::plugins::WindowManager *manager, QWidget *view) {
  return std::make_unique<PluginWindowOps>(manager, view);
}

}  // namespace velun::ui
