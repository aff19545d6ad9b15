#pragma once
#include <QFont>
#include <QString>
#include <QWidget>

namespace velun::ui {

// The outlined frame of every field of the account dialogs: its label sits in a gap of the top
// border; an optional icon before the editor and a trailing widget after it.
class OutlinedField : public QWidget {
  Q_OBJECT
 public:
  OutlinedField(const QString &label, QWidget *editor, const QString &iconName, QWidget *trailing, QWidget *parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void changeEvent(QEvent *event) override;
  void paintEvent(QPaintEvent *event) override;

 private:
  static QFont labelFont();
  static int labelHeight();

  QString label_, iconName_;
  QWidget *editor_;
};

}  // namespace velun::ui
