#pragma once
// Dialogs are overlays: a child of the main window covering it with a barrier (black at 54 %)
// and a centred card. Focus stays inside, Escape closes, a click beside the card closes it when
// the dialog allows. runOverlay() shows one and waits for its answer.
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <QCoro/QCoroTask>

namespace velun::ui {

inline const QString kYes = QStringLiteral("yes");

class Overlay : public QWidget {
  Q_OBJECT

 public:
  // host: the window it covers. cardWidth: the card's width (its height follows the content).
  Overlay(QWidget *host, bool closeOnClickBeside, int cardWidth = 420);
  ~Overlay() override;

  QFrame *card() const { return card_; }
  QVBoxLayout *body() const { return body_; }
  // A title line at the top of the card.
  void setTitle(const QString &title);
  // The explanation under the title, in the dialogs' body text style (plain text).
  QLabel *setText(const QString &text);
  bool closeOnClickBeside() const { return closeOnClickBeside_; }

  // Closes with an answer ("" = none) and deletes itself later. Only the first call counts.
  void finish(const QString &answer);
  bool finished() const { return finished_; }
  // Shows it above its siblings and moves the focus into it.
  void open();

 Q_SIGNALS:
  void answered(const QString &answer);

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  bool focusNextPrevChild(bool next) override;
  // Fits the overlay to its host and centres the card.
  void place();

 private:
  QFrame *card_;
  QVBoxLayout *body_;
  bool closeOnClickBeside_;
  bool finished_ = false;
};

// Opens the overlay and completes with its answer; "" when it closed without one or was
// destroyed (its host went away).
QCoro::Task<QString> runOverlay(QPointer<Overlay> overlay);

// A question with a text button (answers "") and a filled button (answers kYes); a click beside
// it closes it without an answer. setText() puts an explanation under its title.
Overlay *makeConfirmDialog(QWidget *host, const QString &title, const QString &noLabel, const QString &yesLabel);

// The band at the top of a dialog's card, in the title gradient, its upper corners rounded like
// the card's.
class HeaderBand : public QWidget {
 public:
  HeaderBand(qreal radius, QWidget *parent);

 protected:
  void paintEvent(QPaintEvent *) override;

 private:
  qreal radius_;
};

// Buttons of the theme's style sheet.
QPushButton *textButton(const QString &label, QWidget *parent = nullptr);
QPushButton *filledButton(const QString &label, QWidget *parent = nullptr);

}  // namespace velun::ui
