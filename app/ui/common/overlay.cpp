/*
 * Puts a modal card over a host widget, dims the rest and turns the user's answer into a string.
 * finish hides the overlay, emits answered once and deletes it later; Escape, a click beside the
 * card when allowed and destruction all answer with an empty string. runOverlay opens the overlay
 * and awaits the answer through a gate owned by the coroutine frame, which keeps only the first
 * answer. The overlay follows the host's size and keeps Tab and key presses within itself.
 * makeConfirmDialog builds the common two-button case answering kYes or empty.
 */
#include "app/ui/common/overlay.h"

#include "app/settings.h"
#include "app/ui/theme.h"
#include "platform/mail/net/signal_wait.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <memory>

namespace velun::ui {

namespace {
// Lives in the waiting coroutine's frame: a late answer can never resume an ended coroutine.
class OverlayGate : public QObject {
  Q_OBJECT
 public:
  QString answer;
  // Only the first answer counts; any later one is dropped.
  void settle(const QString &a) {
    if (settled_) return;
    settled_ = true;
    answer = a;
    Q_EMIT done();
  }
 Q_SIGNALS:
  void done();

 private:
  bool settled_ = false;
};
}  // namespace

Overlay::Overlay(QWidget *host, bool closeOnClickBeside, int cardWidth)
    : QWidget(host), closeOnClickBeside_(closeOnClickBeside) {
  setObjectName(QStringLiteral("overlay"));
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("overlayCard"));
  // The extra 48 is the body's left and right margins of 24 each, so cardWidth is the width left
  // for the content.
  card_->setFixedWidth(cardWidth + 48);
  body_ = new QVBoxLayout(card_);
  body_->setContentsMargins(24, 22, 24, 20);
  body_->setSpacing(14);
  // The filter on the host lets the overlay resize and recentre whenever the host does.
  if (host) host->installEventFilter(this);
  // The overlay starts hidden; open places and shows it.
  hide();
}

Overlay::~Overlay() {
  // An overlay destroyed without finishing, for example together with its host, still answers
  // empty so an awaiting runOverlay resumes.
  if (!finished_) Q_EMIT answered(QString());
}

void Overlay::setTitle(const QString &title) {
  auto *label = new QLabel(title, card_);
  label->setObjectName(QStringLiteral("overlayTitle"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(uiFont(20, 600));
  body_->insertWidget(0, label);
}

QLabel *Overlay::setText(const QString &text) {
  auto *label = new QLabel(text, card_);
  label->setObjectName(QStringLiteral("overlayText"));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(uiFont(14));
  auto *title = card_->findChild<QLabel *>(QStringLiteral("overlayTitle"), Qt::FindDirectChildrenOnly);
  // The text goes right after the title if there is one, else at the top, so setTitle and setText
  // give the same order whichever is called first.
  body_->insertWidget(title ? body_->indexOf(title) + 1 : 0, label);
  return label;
}

void Overlay::open() {
  place();
  show();
  raise();
  QWidget *first = nullptr;
  // The first visible child that takes Tab focus gets it; without one the overlay itself takes
  // focus, so Escape still reaches keyPressEvent.
  for (QWidget *w : card_->findChildren<QWidget *>()) {
    if (w->isVisibleTo(card_) && w->focusPolicy() & Qt::TabFocus) {
      first = w;
      break;
    }
  }
  (first ? first : this)->setFocus(Qt::OtherFocusReason);
}

void Overlay::finish(const QString &answer) {
  // The guard makes finish answer once even when a button, Escape and a click beside the card all
  // reach it.
  if (finished_) return;
  finished_ = true;
  hide();
  Q_EMIT answered(answer);
  // Deletion is deferred, so receivers of answered can still use the overlay while the signal
  // runs.
  deleteLater();
}

void Overlay::place() {
  if (QWidget *host = parentWidget()) setGeometry(host->rect());
  card_->adjustSize();
  // The card is centred horizontally; vertically the offset is clamped at 0, so a card taller than
  // the host keeps its top visible.
  card_->move((width() - card_->width()) / 2, std::max(0, (height() - card_->height()) / 2));
}

void Overlay::paintEvent(QPaintEvent *) {
  QPainter p(this);
  // The dimming is black at 0.54 opacity, alpha 138 of 255.
  p.fillRect(rect(), QColor(0, 0, 0, int(std::round(255 * 0.54))));
}

void Overlay::mousePressEvent(QMouseEvent *event) {
  // The press is always accepted so it never reaches the widgets beneath.
  if (!card_->geometry().contains(event->position().toPoint()) && closeOnClickBeside_) finish(QString());
  event->accept();
}

void Overlay::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape) {
    finish(QString());
    return;
  }
  event->accept();  // keys never leak to the window below
}

bool Overlay::eventFilter(QObject *watched, QEvent *event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

bool Overlay::focusNextPrevChild(bool next) {
  // Tab cycles through the card only.
  QList<QWidget *> chain;
  for (QWidget *w : card_->findChildren<QWidget *>()) {
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) chain << w;
  }
  // Returning true even with nothing to focus keeps focus from leaving the overlay.
  if (chain.isEmpty()) return true;
  qsizetype i = chain.indexOf(QApplication::focusWidget());
  // With 3 widgets and focus on index 2, Tab gives (2 + 1) % 3 = 0 and Shift+Tab from 0 gives (0 +
  // 2) % 3 = 2; focus outside the chain goes to the first widget.
  i = i < 0 ? 0 : (i + (next ? 1 : chain.size() - 1)) % chain.size();
  chain[i]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

QCoro::Task<QString> runOverlay(QPointer<Overlay> overlay) {
  // A null overlay answers empty at once, without waiting.
  if (!overlay) co_return QString();
  auto gate = std::make_unique<OverlayGate>();
  OverlayGate *g = gate.get();
  // Connecting before open means no answer can come before the gate listens; the gate as context
  // drops the connection when the frame ends.
  QObject::connect(overlay.data(), &Overlay::answered, g, [g](const QString &a) { g->settle(a); });
  overlay->open();
  co_await platform::mail::signalWait(g, &OverlayGate::done);
  co_return g->answer;
}

Overlay *makeConfirmDialog(QWidget *host, const QString &title, const QString &noLabel, const QString &yesLabel) {
  auto *dialog = new Overlay(host, true, 360);
  dialog->setObjectName(QStringLiteral("confirmDialog"));
  dialog->setTitle(title);
  auto *row = new QHBoxLayout;
  row->addStretch(1);
  QPushButton *no = textButton(noLabel, dialog->card());
  no->setObjectName(QStringLiteral("confirmNo"));
  QPushButton *yes = filledButton(yesLabel, dialog->card());
  yes->setObjectName(QStringLiteral("confirmYes"));
  row->addWidget(no);
  row->addWidget(yes);
  dialog->body()->addLayout(row);
  QObject::connect(no, &QPushButton::clicked, dialog, [dialog] { dialog->finish(QString()); });
  // Only the yes button answers kYes; the no button, Escape and a click beside the card answer
  // empty.
  QObject::connect(yes, &QPushButton::clicked, dialog, [dialog] { dialog->finish(kYes); });
  return dialog;
}

HeaderBand::HeaderBand(qreal radius, QWidget *parent) : QWidget(parent), radius_(radius) {}

void HeaderBand::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The lower corners fall outside the band, so only the upper ones show.
  path.addRoundedRect(QRectF(rect()).adjusted(0, 0, 0, radius_), radius_, radius_);
  p.fillPath(path, QBrush(Accent::titleGradient()));
}

QPushButton *textButton(const QString &label, QWidget *parent) {
  auto *b = new QPushButton(label, parent);
  b->setProperty("kind", QStringLiteral("text"));
  b->setCursor(Qt::PointingHandCursor);
  b->setFont(uiFont(14, 600));
  return b;
}

QPushButton *filledButton(const QString &label, QWidget *parent) {
  auto *b = new QPushButton(label, parent);
  b->setProperty("kind", QStringLiteral("filled"));
  b->setCursor(Qt::PointingHandCursor);
  b->setFont(uiFont(14, 600));
  b->setDefault(true);
  return b;
}

}  // namespace velun::ui

#include "overlay.moc"
