/*
 * Builds the appearance, reading and writing sections from the base class's helpers. Each control
 * writes its single field through Settings::instance().update, naming only that field. A bindValue
 * closure reads the stored value back into the control at each sync, so what the control shows is
 * the setting, not just the last click. Texts that depend on the language either go through
 * bindText or are produced by tr inside those closures, which run again at every sync.
 */
#include "app/ui/settings/preference_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/common/number_dropdown.h"
#include "app/ui/common/segmented_choice.h"
#include "app/ui/title_bar.h"

namespace velun::ui {

// ---- appearance ----

AppearanceSection::AppearanceSection(QWidget *parent)
    : SettingsSection(QStringLiteral("Apparence"), QStringLiteral("Appearance"), parent) {
  // Segment 0 is French and 1 is English; both the handler and the closure below map these indexes
  // to the codes "fr" and "en".
  lang_ = new SegmentedChoice(2, this);
  lang_->setObjectName(QStringLiteral("settingsLanguage"));
  lang_->setSegment(0, QStringLiteral("Français"), QString());
  lang_->setSegment(1, QStringLiteral("English"), QString());
  column()->addWidget(controlRow(QStringLiteral("Langue"), QStringLiteral("Language"), lang_));
  // The handler only writes the setting; the highlight is set by the bindValue closure at the next
  // sync.
  connect(lang_, &SegmentedChoice::chosen, this, [](int i) {
    Settings::instance().update({.lang = i == 0 ? QStringLiteral("fr") : QStringLiteral("en")});
  });
  bindValue([this] {
    const QString &l = Settings::instance().lang();
    // Any stored code other than "fr" or "en" maps to -1 rather than to a segment.
    lang_->setCurrent(l == QLatin1String("fr") ? 0 : l == QLatin1String("en") ? 1 : -1);
  });

  theme_ = new SegmentedChoice(2, this);
  theme_->setObjectName(QStringLiteral("settingsTheme"));
  // Each segment label is a bound text that is set again with its icon name at every change of
  // language.
  bindText([this](const QString &t) { theme_->setSegment(0, t, QStringLiteral("light_mode")); },
           QStringLiteral("Jour"), QStringLiteral("Light"));
  bindText([this](const QString &t) { theme_->setSegment(1, t, QStringLiteral("dark_mode")); },
           QStringLiteral("Nuit"), QStringLiteral("Dark"));
  column()->addWidget(controlRow(QStringLiteral("Thème"), QStringLiteral("Theme"), theme_));
  // Index 1 writes dark = true; any other index writes false.
  connect(theme_, &SegmentedChoice::chosen, this, [](int i) { Settings::instance().update({.dark = i == 1}); });
  bindValue([this] { theme_->setCurrent(Settings::instance().dark() ? 1 : 0); });

  // The slot has a fixed width of 220 px, and the swatches sit at its left edge inside it.
  auto *swatchSlot = new QWidget(this);
  swatchSlot->setFixedWidth(220);
  auto *slotLayout = new QHBoxLayout(swatchSlot);
  slotLayout->setContentsMargins(0, 6, 0, 6);
  swatches_ = new AccentSwatches(swatchSlot);
  slotLayout->addWidget(swatches_, 0, Qt::AlignLeft);
  // controlRow creates the subtitle label and stores it in accentName_; the bindValue closure
  // below depends on that pointer.
  column()->addWidget(controlRow(QStringLiteral("Couleur du logiciel"), QStringLiteral("App color"), swatchSlot,
                                 &accentName_));
  bindValue([this] {
    // When the accent has no name, accentName returns nothing and the subtitle is cleared.
    const std::optional<AccentName> name = accentName(Settings::instance().accent());
    accentName_->setText(name ? velun::tr(name->fr, name->en) : QString());
  });

  // The key "compact" is also the name switchRow finds this switch by.
  addSwitch(QStringLiteral("compact"), QStringLiteral("Liste compacte"), QStringLiteral("Compact list"),
            QStringLiteral("Une seule ligne d'aperçu par message."), QStringLiteral("A single preview line per message."),
            &Settings::compact, &SettingsUpdate::compact);
}

QString AppearanceSection::accentSubtitle() const { return accentName_->text(); }

// ---- reading ----

ReadingSection::ReadingSection(QWidget *parent)
    : SettingsSection(QStringLiteral("Lecture"), QStringLiteral("Reading"), parent) {
  // The switches appear top to bottom in the order they are added here, above the dropdown.
  addSwitch(QStringLiteral("markRead"), QStringLiteral("Marquer comme lu à l'ouverture"),
            QStringLiteral("Mark as read when opened"), QStringLiteral("Sinon, avec le bouton « Marquer lu »."),
            QStringLiteral("Otherwise with the \"Mark read\" button."), &Settings::markRead, &SettingsUpdate::markRead);
  addSwitch(QStringLiteral("blockImages"), QStringLiteral("Bloquer les images distantes"),
            QStringLiteral("Block remote images"),
            QStringLiteral("Empêche les traqueurs de savoir que vous avez ouvert le message."),
            QStringLiteral("Stops trackers from knowing you opened the message."), &Settings::blockImages, &SettingsUpdate::blockImages);
  addSwitch(QStringLiteral("confirmDelete"), QStringLiteral("Demander avant de supprimer"),
            QStringLiteral("Ask before deleting"), QStringLiteral("Une confirmation avant chaque suppression."),
            QStringLiteral("A confirmation before each deletion."), &Settings::confirmDelete, &SettingsUpdate::confirmDelete);
  addSwitch(QStringLiteral("notify"), QStringLiteral("Notification à l'arrivée d'un message"),
            QStringLiteral("Notify on new mail"), QStringLiteral("Bandeau en bas de la fenêtre."),
            QStringLiteral("Banner at the bottom of the window."), &Settings::notify, &SettingsUpdate::notify);
  poll_ = new NumberDropdown(this);
  poll_->setObjectName(QStringLiteral("settingsPoll"));
  column()->addWidget(controlRow(QStringLiteral("Relève automatique"), QStringLiteral("Check mail every"), poll_));
  // A pick writes pollMinutes alone; the dropdown's own selection is set again from the setting at
  // the next sync.
  connect(poll_, &NumberDropdown::picked, this, [](int v) { Settings::instance().update({.pollMinutes = v}); });
  bindValue([this] {
    // The choice list and the current value are passed again at every sync; the formatter turns 5
    // into "5 min".
    poll_->setChoices({1, 2, 5, 10, 15, 30}, Settings::instance().pollMinutes(),
                      [](int v) { return QString::number(v) + QStringLiteral(" min"); });
  });
}

// ---- writing ----

WritingSection::WritingSection(QWidget *parent)
    : SettingsSection(QStringLiteral("Écriture"), QStringLiteral("Writing"), parent) {
  // The key "composeHtml" is the name switchRow finds this switch by.
  addSwitch(QStringLiteral("composeHtml"), QStringLiteral("Nouveau message en HTML"),
            QStringLiteral("New messages in HTML"),
            QStringLiteral("Sinon en texte brut (modifiable dans chaque message)."),
            QStringLiteral("Otherwise plain text (switchable in each message)."), &Settings::composeHtml, &SettingsUpdate::composeHtml);
  undo_ = new NumberDropdown(this);
  undo_->setObjectName(QStringLiteral("settingsUndoSend"));
  column()->addWidget(controlRow(QStringLiteral("Annuler l'envoi pendant"), QStringLiteral("Undo send for"), undo_));
  connect(undo_, &NumberDropdown::picked, this, [](int v) { Settings::instance().update({.undoSend = v}); });
  bindValue([this] {
    // 0 shows the translated word for Off and 20 shows "20 s"; tr runs at each sync, so the word
    // follows the language.
    undo_->setChoices({0, 5, 10, 20, 30}, Settings::instance().undoSend(), [](int v) {
      return v == 0 ? velun::tr(QStringLiteral("Désactivé"), QStringLiteral("Off")) : QString::number(v) + QStringLiteral(" s");
    });
  });
}

}  // namespace velun::ui
