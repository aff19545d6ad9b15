#pragma once
#include <QColor>
#include <QFrame>
#include <QString>

class QLabel;

namespace velun::ui {

// A small coloured box: an icon and a wrapping text on the colour at 10 %, outlined at 35 %.
class Note : public QFrame {
  Q_OBJECT
 public:
  explicit Note(QWidget *parent = nullptr);
  void set(const QString &iconName, const QString &text, const QColor &color);
  QString text() const;
  QString iconName() const { return iconName_; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QLabel *icon_;
  QLabel *text_;
  QString iconName_;
  QColor color_;
};

}  // namespace velun::ui
