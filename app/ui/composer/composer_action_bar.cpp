/*
 * Builds a single row: a filled Send button, round Schedule and Attach buttons, a stretch, an
 * optional undo-delay label and a Discard button. Each button only re-emits a signal of the bar,
 * and the bar holds no state of its own.
 */
#include "app/ui/composer/composer_action_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "app/settings.h"
#include "app/ui/common/css_color.h"
#include "app/ui/common/overlay.h"
#include "app/ui/common/round_button.h"
#include "app/ui/theme.h"

namespace velun::ui {

namespace {
// convertFromPlainText makes the tooltip rich text with its characters escaped, so it wraps and
// shows "<" or "&" as typed.
QString tip(const char *fr, const char *en) {
  return Qt::convertFromPlainText(velun::tr(QString::fromUtf8(fr), QString::fromUtf8(en)));
}
}  // namespace

ComposerActionBar::ComposerActionBar(int undoSeconds, QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("composerActions"));
  // A subclass draws its style sheet's border only when asked to.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      QStringLiteral("QWidget#composerActions { border-top: 1px solid %1; }").arg(cssColor(Accent::line(themeColors()))));
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(16, 10, 12, 12);
  row->setSpacing(6);
  QPushButton *sendButton = filledButton(velun::tr(QStringLiteral("Envoyer"), QStringLiteral("Send")), this);
  sendButton->setObjectName(QStringLiteral("composerSend"));
  sendButton->setDefault(false);
  // Neither default nor auto-default, so Enter in a dialog field does not press Send.
  sendButton->setAutoDefault(false);
  sendButton->setIcon(icon(QStringLiteral("send"), Qt::white));
  connect(sendButton, &QPushButton::clicked, this, &ComposerActionBar::sendClicked);
  row->addWidget(sendButton);
  // Each call appends to row, so the call order below is the left-to-right order.
  auto iconButton = [&](const char *name, const QString &iconName, const QString &tooltip) {
    auto *b = new RoundButton(iconName, 36, 20, this);
    b->setObjectName(QString::fromLatin1(name));
    b->setCursor(Qt::PointingHandCursor);
    b->setToolTip(tooltip);
    row->addWidget(b);
    return b;
  };
  connect(iconButton("composerSchedule", QStringLiteral("schedule"), tip("Programmer l'envoi", "Schedule send")),
          &QAbstractButton::clicked, this, &ComposerActionBar::scheduleClicked);
  connect(iconButton("composerAttach", QStringLiteral("attach_file"),
                     tip("Joindre des fichiers (ou glissez-les ici)", "Attach files (or drop them here)")),
          &QAbstractButton::clicked, this, &ComposerActionBar::attachClicked);
  row->addStretch(1);
  // The label appears only for a delay of 1 s or more: 5 gives "Undo for 5 s".
  if (undoSeconds >= 1) {
    auto *undo = new QLabel(velun::tr(QStringLiteral("Annulation possible "), QStringLiteral("Undo for ")) +
                                QString::number(undoSeconds) + QStringLiteral(" s"),
                            this);
    undo->setObjectName(QStringLiteral("composerUndo"));
    undo->setFont(uiFont(12.5));
    row->addWidget(undo);
  }
  // Added after the stretch and the label, so Discard sits at the far right.
  connect(iconButton("composerDiscard", QStringLiteral("delete"), tip("Supprimer ce message", "Discard")),
          &QAbstractButton::clicked, this, &ComposerActionBar::discardClicked);
}

}  // namespace velun::ui
