#pragma once
// Plain text on at most N lines, the last one cut with an ellipsis when the text is longer.
#include <QWidget>

namespace velun::ui {

class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget *parent = nullptr, int maxLines = 1);
  void setText(const QString &text);
  const QString &text() const { return text_; }
  void setColor(const QColor &color);
  void setAlignment(Qt::Alignment alignment);
  // The lines as drawn at the current width (for tests and size hints).
  QStringList lines() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  QStringList linesFor(int width) const;

  QString text_;
  QColor color_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
  int maxLines_;
};

// Control and bidi-override characters out of outside text before it is shown.
QString displayText(const QString &text);

}  // namespace velun::ui
