#pragma once
// The composer's title bar: a pen, the title, the HTML / plain text switch and the close button.
#include "app/ui/common/overlay.h"

class QToolButton;

namespace velun::ui {

class ElidedLabel;

class ComposerTitleBar : public HeaderBand {
  Q_OBJECT
 public:
  explicit ComposerTitleBar(QWidget *parent);
  void setTitle(const QString &title);
  // Selects the segment of the mode.
  void showHtml(bool html);

 Q_SIGNALS:
  // A segment was pressed, the current one included.
  void modeChosen(bool html);
  void closeClicked();

 private:
  ElidedLabel *title_;
  QToolButton *htmlSeg_;
  QToolButton *plainSeg_;
};

}  // namespace velun::ui
