/*
 * Supplies the pieces the account dialogs share: a flat security drop-down whose item data carries
 * the stored value, parsing and checking of port text, the 5:2:3 host/port/security row, and the
 * card style sheet built from the current theme.
 */
#include "app/ui/common/server_fields.h"

#include "app/mail/account.h"
#include "app/settings.h"
#include "app/ui/common/outlined_field.h"
#include "app/ui/common/style.h"
#include "app/ui/theme.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>

namespace velun::ui {

namespace {
QString tr2(const char *fr, const char *en) { return velun::tr(QString::fromUtf8(fr), QString::fromUtf8(en)); }
}  // namespace

SecurityBox::SecurityBox(QWidget *parent) : QComboBox(parent) {
  addItem(QStringLiteral("SSL/TLS"), QStringLiteral("ssl"));
  addItem(QStringLiteral("STARTTLS"), QStringLiteral("starttls"));
  addItem(tr2("Aucune", "None"), QStringLiteral("none"));
  setCursor(Qt::PointingHandCursor);
  setFont(uiFont(14));
  // An ignored width lets the row's stretch factors size the box, not its longest item.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// With no current item the data is empty, and the value falls back to "ssl".
QString SecurityBox::value() const {
  const QString v = currentData().toString();
  return v.isEmpty() ? QStringLiteral("ssl") : v;
}

void SecurityBox::setValue(const QString &value) {
  // A value that is not in the list selects the first item, SSL/TLS.
  const int i = findData(value);
  setCurrentIndex(i < 0 ? 0 : i);
}

void SecurityBox::paintEvent(QPaintEvent *) {
  // Drawn flat: the outlined field around it is the frame.
  QPainter p(this);
  const ThemeColors colors = themeColors();
  const QColor ink = isEnabled() ? Accent::text(colors) : Accent::faint(colors);
  const int arrow = 18;
  p.setFont(font());
  p.setPen(ink);
  // The 18 px arrow and a 2 px gap are kept free of text.
  const QRect textRect = rect().adjusted(0, 0, -arrow - 2, 0);
  p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
             fontMetrics().elidedText(currentText(), Qt::ElideRight, textRect.width()));
  p.drawPixmap(width() - arrow, (height() - arrow) / 2,
               iconPixmap(QStringLiteral("keyboard_arrow_down"), ink, arrow, devicePixelRatioF()));
}

// " 42" reads as 42 and "+25" as 25; "4 2" or "abc" give none; a run of digits too long for
// toLongLong fails and gives 0.
std::optional<qint64> portNumber(const QString &typed) {
  static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
  const QString t = typed.trimmed();
  if (!whole.match(t).hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 n = t.toLongLong(&ok);
  return ok ? n : 0;
}

// Text that is no number gives the fallback (for example "abc" with 993 gives 993); a number comes
// back as it was parsed.
int portOr(const QString &typed, int fallback) { return int(portNumber(typed).value_or(fallback)); }

std::optional<QString> portProblem(const QString &incoming, const QString &outgoing) {
  const auto bad = [](const QString &typed) {
    const std::optional<qint64> n = portNumber(typed);
    // Text that is no number does not count as bad here, so it passes.
    return n && !isValidPort(*n);
  };
  // The incoming port is checked first, so when both ports are bad only its message is returned.
  if (bad(incoming))
    return tr2("Port de réception invalide : indiquez un nombre de 1 à 65535.",
               "Invalid incoming port: enter a number from 1 to 65535.");
  if (bad(outgoing))
    return tr2("Port d'envoi invalide : indiquez un nombre de 1 à 65535.",
               "Invalid outgoing port: enter a number from 1 to 65535.");
  return std::nullopt;
}

QWidget *serverFieldsRow(QLineEdit *host, QLineEdit *port, SecurityBox *security) {
  // The row is created without a parent, so whoever adds it to a layout takes it; the three fields
  // are parented to the row.
  auto *row = new QWidget;
  auto *h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  h->addWidget(new OutlinedField(tr2("Serveur", "Server"), host, QString(), nullptr, row), 5);
  h->addWidget(new OutlinedField(QStringLiteral("Port"), port, QString(), nullptr, row), 2);
  h->addWidget(new OutlinedField(tr2("Sécurité", "Security"), security, QString(), nullptr, row), 3);
  return row;
}

QString accountCardSheet(const QString &passwordField) {
  const ThemeColors colors = themeColors();
  const AppTheme &t = theme();
  const QColor cyan = Accent::cyan();
  // Halfway between surface and surfaceContainerHigh, or surface alone when the latter is invalid,
  // the same as @card in appStyleSheet.
  const QColor card =
      t.scheme.surfaceContainerHigh.isValid() ? mixColors(t.scheme.surface, t.scheme.surfaceContainerHigh, 0.5)
                                              : t.scheme.surface;
  // The password character is set only on the line edit whose object name is passwordField.
  return QStringLiteral(
             "QFrame#overlayCard { border-radius: 18px; }"
             "QLabel { color: %1; background: transparent; }"
             "QLineEdit { color: %1; background: transparent; border: none; padding: 0; "
             "selection-background-color: %2; }"
             "QLineEdit:disabled { color: %3; }"
             "QLineEdit#%4 { lineedit-password-character: 8226; }"
             "QComboBox QAbstractItemView { color: %1; background: %5; selection-background-color: %2; "
             "selection-color: %1; border: 1px solid %6; }")
      .arg(cssColor(Accent::text(colors)), cssColor(withOpacity(cyan, 0.22)), cssColor(Accent::faint(colors)), passwordField,
           cssColor(card), cssColor(withOpacity(colors.text, 0.24)));
}

}  // namespace velun::ui
