#pragma once
// The composer's action bar under its top line: Send, Schedule and Attach, then at the right the
// undo delay and the bin.
#include <QWidget>

namespace velun::ui {

class ComposerActionBar : public QWidget {
  Q_OBJECT
 public:
  // `undoSeconds`: the undo-send delay it announces; none below 1.
  ComposerActionBar(int undoSeconds, QWidget *parent);

 Q_SIGNALS:
  void sendClicked();
  void scheduleClicked();
  void attachClicked();
  void discardClicked();
};

}  // namespace velun::ui
