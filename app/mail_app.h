#pragma once
// The root view: the theme, the locale and the standard controls' texts from the settings,
// and the shell as the window's content. Settings changes re-theme and re-translate in place;
// the shell and its panes are never rebuilt.
#include "app/ui/shell.h"
#include "app/ui/shell_state.h"
#include "app/ui/window_ops.h"

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QTranslator>
#include <QWidget>
#include <memory>
#include <optional>

namespace velun {

namespace ui {
class VelunUpdateCheck;
}

class MailApp : public QWidget {
  Q_OBJECT

 public:
  // The window operations default to the window-management plug-in of the start-up.
  explicit MailApp(std::optional<QString> mailto, QWidget *parent = nullptr);
  MailApp(std::optional<QString> mailto, std::unique_ptr<ui::WindowOps> ops, ui::ShellState *state,
          QWidget *parent = nullptr);
  ~MailApp() override;

  const std::optional<QString> &mailto() const { return mailto_; }
  QColor pageColor() const;
  ui::Shell *shell() const { return shell_; }
  ui::ShellState &state() { return *state_; }
  // How often the style sheet was applied (it is only when the accent or dark mode changed).
  int styleSheetApplications() const { return styleApplied_; }
  // The English test handed to the update check.
  static bool isEnglish();

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;

 private:
  void applySettings();

  std::optional<QString> mailto_;
  std::unique_ptr<ui::WindowOps> ops_;
  std::unique_ptr<ui::ShellState> ownState_;
  ui::ShellState *state_;
  ui::VelunUpdateCheck *check_ = nullptr;  // the shell lies in it
  ui::Shell *shell_ = nullptr;
  QObject *edges_ = nullptr;
  std::optional<std::pair<QRgb, bool>> styled_;
  QString lang_;
  QTranslator qtTexts_;
  int styleApplied_ = 0;
  QPixmap fadeFrom_;  // the window before a change of theme, until the change is applied
};

}  // namespace velun
