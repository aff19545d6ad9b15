#pragma once
// The window's own caption: product mark, the view's title (drag area), the language flags,
// the accent menu, the dark-mode switch, settings, phone sync, new message and the window
// buttons. Long-lived: sync() pushes the current settings and title into it.
#include "app/ui/common/chip.h"
#include "app/ui/common/hover_button.h"
#include "app/ui/window_ops.h"

#include <QAbstractButton>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;

namespace velun::ui {

class Clock;
class ElidedLabel;

struct FrFlag {
  static void paint(QPainter &p, const QRectF &box);
};
struct UkFlag {
  static void paint(QPainter &p, const QRectF &box);
};

// The accent colours as circles flowing in rows, 200 wide; a tap picks the accent.
class AccentSwatches : public QWidget {
  Q_OBJECT
 public:
  explicit AccentSwatches(QWidget *parent = nullptr);
  QRect swatchRect(int index) const;
  int swatchAt(QPoint pos) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  bool event(QEvent *event) override;
};

// The menu the accent chip opens: a popup holding AccentSwatches.
class AccentMenu : public QWidget {
  Q_OBJECT
 public:
  AccentMenu(QWidget *anchor);
  AccentSwatches *swatches() const { return swatches_; }
  void popUp();

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;

 private:
  QPointer<QWidget> anchor_;
  AccentSwatches *swatches_;
};

// One window button (46 x 42): minimise, maximise/restore, close.
class CaptionButton : public HoverButton {
  Q_OBJECT
 public:
  enum class Glyph { Minimize, Maximize, Restore, Close };
  CaptionButton(Glyph glyph, QWidget *parent);
  void setGlyph(Glyph glyph);
  Glyph glyph() const { return glyph_; }
  void setCaptionTip(const QString &tip);
  const QString &captionTip() const { return tip_; }
  QSize sizeHint() const override { return {46, 42}; }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void hoverChanged() override;
  bool event(QEvent *event) override;

 private:
  Glyph glyph_;
  QString tip_;
  QTimer tipTimer_;
};

class WindowButtons : public QWidget, public platform::plugins::WindowListener {
  Q_OBJECT
 public:
  WindowButtons(WindowOps &ops, Clock &clock, QWidget *parent);
  ~WindowButtons() override;
  bool maximized() const { return maximized_; }
  CaptionButton *minimizeButton() const { return min_; }
  CaptionButton *maximizeButton() const { return max_; }
  CaptionButton *closeButton() const { return close_; }
  void retranslate();
  void onWindowEvent(platform::plugins::WindowEvent event) override;

 private:
  void setMaximized(bool maximized);
  // Lays the content out and paints it again after leaving the maximised or minimised state.
  void repaintWindow();

  WindowOps &ops_;
  Clock &clock_;
  bool maximized_ = false;
  CaptionButton *min_, *max_, *close_;
};

// The filled white "new message" button in the accent colour.
class ComposeButton : public HoverButton {
  Q_OBJECT
 public:
  explicit ComposeButton(QWidget *parent);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
};

// The free width of the bar: moves the window, double click maximises or restores.
class DragArea : public QWidget {
  Q_OBJECT
 public:
  DragArea(WindowOps &ops, QWidget *parent);
  ElidedLabel *title() const { return title_; }

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;

 private:
  WindowOps &ops_;
  ElidedLabel *title_;
  std::optional<QPoint> pressAt_;
};

class TitleBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 42;
  TitleBar(WindowOps &ops, Clock &clock, QWidget *parent);

  std::function<void()> onCompose, onSettings, onSync;

  // Pushes the title and the current settings into the bar.
  void sync(const QString &title);

  DragArea *dragArea() const { return drag_; }
  Chip *languageChip(const QString &code) const { return code == QLatin1String("fr") ? fr_ : en_; }
  Chip *accentChip() const { return accent_; }
  Chip *darkChip() const { return dark_; }
  Chip *settingsChip() const { return settings_; }
  Chip *syncChip() const { return sync_; }
  ComposeButton *composeButton() const { return compose_; }
  WindowButtons *windowButtons() const { return buttons_; }
  AccentMenu *accentMenu() const { return menu_; }
  // Opens the accent menu when closed, closes it when open.
  void toggleAccentMenu();

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  Chip *makeChip(QSize content, Chip::Painter painter, QWidget *parent);

  DragArea *drag_;
  Chip *fr_, *en_, *accent_, *dark_, *settings_, *sync_;
  ComposeButton *compose_;
  WindowButtons *buttons_;
  QPointer<AccentMenu> menu_;
};

}  // namespace velun::ui
