/*
 * A section keeps two lists of closures. texts_ pairs each text setter with its French and English
 * strings, and values_ holds closures that copy a setting into its control. retranslate replays
 * the first list and sync replays the second, each in the order the closures were bound. The
 * helpers here build labels, control rows and switches and register their closures. bindText only
 * stores the pair, so a bound text first appears at the first retranslate.
 */
#include "app/ui/settings/settings_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/common/row_hover.h"
#include "app/ui/common/switch_row.h"
#include "app/ui/theme.h"

namespace velun::ui {

SettingsSection::SettingsSection(QString headingFr, QString headingEn, QWidget *parent) : QWidget(parent) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  // With no margins and no spacing here, the gaps between sections come from the dialog's column.
  column_->setSpacing(0);
  heading_ = label("heading", 11.5, 800);
  QFont f = heading_->font();
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
  heading_->setFont(f);
  heading_->setContentsMargins(kRowPad, 0, kRowPad, 0);
  // The setter upper-cases whichever language is chosen, so the heading always shows in capitals.
  bindText([h = heading_](const QString &t) { h->setText(t.toUpper()); }, std::move(headingFr), std::move(headingEn));
  column_->addWidget(heading_);
  column_->addSpacing(6);
}

QString SettingsSection::headingText() const { return heading_->text(); }

void SettingsSection::retranslate() {
  // tr picks the French or the English string of each pair for the current language.
  for (const auto &[set, pair] : std::as_const(texts_)) set(velun::tr(pair.first, pair.second));
}

void SettingsSection::sync() {
  for (const auto &show : std::as_const(values_)) show();
}

void SettingsSection::bindText(std::function<void(const QString &)> set, QString fr, QString en) {
  texts_.append({std::move(set), {std::move(fr), std::move(en)}});
}

void SettingsSection::bindValue(std::function<void()> show) { values_.append(std::move(show)); }

QLabel *SettingsSection::label(const char *role, qreal px, int weight) {
  auto *l = new QLabel(this);
  // The dialog's style sheet colours labels by this property, through the selectors
  // QLabel[role="title"], "help" and "heading".
  l->setProperty("role", QString::fromLatin1(role));
  l->setTextFormat(Qt::PlainText);
  l->setFont(uiFont(px, weight));
  return l;
}

QWidget *SettingsSection::controlRow(QString fr, QString en, QWidget *control, QLabel **subtitle) {
  auto *row = new QWidget(this);
  row->setMinimumHeight(50);
  auto *line = new QHBoxLayout(row);
  line->setContentsMargins(kRowPad, 5, kRowPad, 5);
  line->setSpacing(12);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(1);
  // The stretches above and below keep the title, and the subtitle if any, centred in the 50 px
  // row.
  texts->addStretch(1);
  QLabel *title = label("title", 14, 500);
  title->setParent(row);
  bindText([title](const QString &t) { title->setText(t); }, std::move(fr), std::move(en));
  texts->addWidget(title);
  // A subtitle is created only when a pointer is passed, and it has no bound text; the caller
  // fills it, as the appearance section does with the accent name.
  if (subtitle) {
    *subtitle = label("help", 12.5, 400);
    (*subtitle)->setParent(row);
    texts->addWidget(*subtitle);
  }
  texts->addStretch(1);
  line->addLayout(texts, 1);
  control->setParent(row);
  line->addWidget(control, 0, Qt::AlignVCenter | Qt::AlignRight);
  return row;
}

// Works for any boolean setting: get reads it, and field names the member of SettingsUpdate to
// fill. A click with &SettingsUpdate::notify and true builds an update that changes notify alone.
SwitchRow *SettingsSection::addSwitch(const QString &key, QString titleFr, QString titleEn, QString helpFr,
                                      QString helpEn, bool (Settings::*get)() const,
                                      std::optional<bool> SettingsUpdate::*field) {
  auto *row = new SwitchRow(this);
  row->setObjectName(QStringLiteral("settingsSwitch_") + key);
  // QHash::insert replaces an existing key, so a second switch with the same key would hide the
  // first from switchRow.
  switches_.insert(key, row);
  column_->addWidget(row);
  bindText([row, helpFr, helpEn](const QString &title) { row->setTexts(title, velun::tr(helpFr, helpEn)); },
           std::move(titleFr), std::move(titleEn));
  connect(row, &QAbstractButton::clicked, this, [field](bool on) {
    SettingsUpdate u;
    u.*field = on;
    Settings::instance().update(u);
  });
  bindValue([row, get] { row->setChecked((Settings::instance().*get)()); });
  return row;
}

}  // namespace velun::ui
