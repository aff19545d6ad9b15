#pragma once
// The small controls of the message list: the header bar and the selection bar above the rows,
// the category chips, the check-mail button, the empty placeholder, and the
// context menu of a row with the folder menu of "move to".
#include <QAbstractButton>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

#include "app/mail/mail_hub.h"
#include "app/ui/common/round_button.h"

class QMenu;
class QHBoxLayout;

namespace velun::ui {

class ProgressRing;
class ShellState;
enum class MsgAction;

// A two-state check box painted like the rows' one; a click calls the handler (the owner decides
// what "ticked" shows).
class SquareCheck : public QAbstractButton {
 public:
  explicit SquareCheck(QWidget *parent = nullptr);
  void setTicked(bool ticked);
  bool ticked() const { return ticked_; }

 protected:
  void paintEvent(QPaintEvent *) override;

 private:
  bool ticked_ = false;
};

// One category chip.
class FilterChip : public QAbstractButton {
  Q_OBJECT
 public:
  explicit FilterChip(QWidget *parent = nullptr);
  void setLabel(const QString &label);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *) override;

 private:
  bool selected_ = false;
  double mix_ = 0;  // 0 = plain, 1 = selected (animated)
  QVariantAnimation fade_;
};

// The round check-mail button: its icon, or a progress ring while busy (it stays clickable).
class CheckMailButton : public RoundButton {
 public:
  explicit CheckMailButton(QWidget *parent = nullptr);
  void setBusy(bool busy);
  bool busy() const { return busy_; }

 private:
  bool busy_ = false;
  ProgressRing *ring_;
};

// Above the rows while nothing is selected: select all, the count, the density switch.
class ListHeader : public QWidget {
 public:
  explicit ListHeader(QWidget *parent = nullptr);
  void sync(int count, bool compact);
  std::function<void()> onSelectAll;
  SquareCheck *selectAll() const { return check_; }
  RoundButton *densityButton() const { return density_; }
  QLabel *countLabel() const { return count_; }

 private:
  SquareCheck *check_;
  QLabel *count_;
  RoundButton *density_;
};

// Above the rows while messages are selected: the count and the actions on them.
class SelectionBar : public QWidget {
 public:
  SelectionBar(ShellState &state, QWidget *parent = nullptr);
  // `selected` is ShellState::selectedMsgs() taken once for this build.
  void sync(QList<MsgPtr> selected, int keyCount, bool allSelected, bool junkView);
  std::function<void()> onToggleAll;
  SquareCheck *toggleAll() const { return check_; }
  QLabel *countLabel() const { return count_; }
  RoundButton *button(const QString &iconName) const;
  // The folders "move to" offers for the current selection, in the hub's order.
  QList<MailboxPtr> moveTargets() const;
  // Builds the folder menu of "move to" (the caller shows it).
  QMenu *moveMenu();

 protected:
  void paintEvent(QPaintEvent *) override;

 private:
  RoundButton *addButton(const QString &icon, const QString &tooltip, std::function<void()> action);

  ShellState &state_;
  QList<MsgPtr> selected_;
  SquareCheck *check_;
  QLabel *count_;
  QHBoxLayout *buttons_;
  QList<RoundButton *> all_;
  QList<MsgAction> actions_;  // of the first buttons
  RoundButton *move_, *close_;
  bool junkView_ = false;
};

// In place of the rows when there is none to show.
class EmptyPlaceholder : public QWidget {
 public:
  explicit EmptyPlaceholder(QWidget *parent = nullptr);
  void sync(bool filtered);
  QLabel *textLabel() const { return text_; }

 private:
  QLabel *icon_;
  QLabel *text_;
  bool filtered_ = false;
  bool built_ = false;
};

// The context menu of a row for `m` (the targets taken now), its actions run on choice; `rebuild`
// runs after an action completed while `pane` still exists.
QMenu *messageMenu(ShellState &state, QWidget *pane, MsgPtr m, std::function<void()> rebuild);

}  // namespace velun::ui
