#pragma once
// Two or more segments side by side in one outlined pill; the chosen one is filled, without a
// check mark. chosen() comes only from the user and only for another segment.
#include <QList>
#include <QWidget>

class QAbstractButton;

namespace velun::ui {

class SegmentedChoice : public QWidget {
  Q_OBJECT
 public:
  explicit SegmentedChoice(int count, QWidget *parent = nullptr);
  // Label and icon name ("" = none) of one segment.
  void setSegment(int index, const QString &label, const QString &iconName);
  void setCurrent(int index);
  int current() const { return current_; }
  QAbstractButton *segment(int index) const { return segments_.value(index); }

 Q_SIGNALS:
  void chosen(int index);

 private:
  QList<QAbstractButton *> segments_;
  int current_ = -1;
};

}  // namespace velun::ui
