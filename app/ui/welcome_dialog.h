#pragma once
// The first-start dialog: get the accounts from the phone, or add one by hand.
#include "app/ui/common/overlay.h"

#include "app/ui/common/hover_button.h"

namespace velun::ui {

// One choice: a tinted card with a large icon, a bold title and a line of explanation.
class ChoiceTile : public HoverButton {
  Q_OBJECT
 public:
  ChoiceTile(const QString &iconName, const QString &title, const QString &explanation, QWidget *parent);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QString icon_, title_, explanation_;
};

// Answers "sync" or "manual"; a click beside it does not close it.
class WelcomeDialog : public Overlay {
  Q_OBJECT
 public:
  explicit WelcomeDialog(QWidget *host);
};

}  // namespace velun::ui
