/*
 * Pairs a line edit with a floating list of address suggestions. Each edit the user types rebuilds
 * the list with composer::suggestionsFor, drawing on the addresses of the messages MailHub lists.
 * The list is then moved onto the outermost "overlayCard" ancestor, or the window, and placed just
 * under the field. Clicking a suggestion calls choose, which rewrites the line with
 * textAfterSelecting and hides the list. The event filter hides the list shortly after the line
 * loses focus to anything else.
 */
#include "app/ui/composer/address_field.h"

#include <QEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/composer/address.h"
#include "app/ui/theme.h"

namespace velun::ui {

namespace {
// Style-sheet colour text with alpha as a 0–1 fraction: opaque red gives "rgba(255, 0, 0, 1)".
QString css(const QColor &c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}
}  // namespace

AddressField::AddressField(QWidget *parent) : QWidget(parent) {
  auto *box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  edit_ = new QLineEdit(this);
  edit_->setFrame(false);
  edit_->setFont(uiFont(14));
  edit_->setPlaceholderText(velun::tr(QString::fromUtf8("marie.dupont@exemple.fr, …"), QString::fromUtf8("jane.doe@example.com, …")));
  box->addWidget(edit_);
  // Parented to the top-level widget rather than to this field, so the list can draw past the
  // field's bounds; suggest reparents it each time it is shown.
  list_ = new QListWidget(window());
  list_->setObjectName(QStringLiteral("addressSuggestions"));
  // With no focus policy, a click on an item leaves focus in edit_, which the focus-out check in
  // eventFilter relies on.
  list_->setFocusPolicy(Qt::NoFocus);
  list_->setFont(uiFont(13));
  list_->hide();
  // textEdited fires only for user edits, so the setText in choose does not reopen the list.
  connect(edit_, &QLineEdit::textEdited, this, &AddressField::suggest);
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { choose(item->text()); });
  edit_->installEventFilter(this);
}

void AddressField::suggest() {
  const QStringList found = composer::suggestionsFor(edit_->text(), composer::known(MailHub::instance().msgs()));
  list_->clear();
  if (found.isEmpty()) {
    list_->hide();
    return;
  }
  const QIcon person = icon(QStringLiteral("person"), Accent::muted(themeColors()));
  for (const QString &s : found) list_->addItem(new QListWidgetItem(person, s));
  // The panel floats in the dialog's card (else the window), under the field.
  QWidget *layer = window();
  // The loop climbs to the top and overwrites layer at each match, so the outermost "overlayCard"
  // wins.
  for (QWidget *w = parentWidget(); w; w = w->parentWidget())
    if (w->objectName() == QLatin1String("overlayCard")) layer = w;
  list_->setParent(layer);
  const QPoint at = mapTo(layer, QPoint(0, height()));
  const int rowH = list_->sizeHintForRow(0) + 2;
  // Height is one row hint plus 2 px per suggestion, plus 8 px, capped at 280: rows of 26 px with
  // 3 suggestions give 3*28+8 = 92. Width is capped at 460 and at the layer's width right of the
  // field.
  list_->setGeometry(at.x(), at.y(), std::min(460, layer->width() - at.x()), std::min(280, rowH * int(found.size()) + 8));
  // Reapplied on every show so the colours follow the current theme.
  list_->setStyleSheet(QStringLiteral("QListWidget { background: %1; color: %2; border: 1px solid %3; border-radius: 10px; padding: 4px; }")
                           .arg(css(theme().scheme.surfaceContainerHigh), css(Accent::text(themeColors())),
                                css(Accent::line(themeColors()))));
  list_->show();
  list_->raise();
}

void AddressField::choose(const QString &suggestion) {
  edit_->setText(composer::textAfterSelecting(edit_->text(), suggestion));
  edit_->setCursorPosition(int(edit_->text().size()));
  list_->hide();
  edit_->setFocus();
}

bool AddressField::eventFilter(QObject *watched, QEvent *event) {
  if (watched == edit_ && event->type() == QEvent::FocusOut) {
    // A click on the panel takes no focus; leaving the field for anything else hides it.
    QTimer::singleShot(150, this, [this] {
      if (!edit_->hasFocus()) list_->hide();
    });
  }
  // The filter never consumes the event; the line edit still handles its focus-out.
  return QWidget::eventFilter(watched, event);
}

}  // namespace velun::ui
