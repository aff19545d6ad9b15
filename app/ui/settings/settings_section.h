#pragma once
// One group of the settings dialog: its heading in capitals, then its rows. A section keeps the
// French and English texts of its labels and the way each control shows its setting, so that the
// dialog only tells it when the language, the values or the look changed.
#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>

#include "app/settings.h"

class QLabel;
class QVBoxLayout;

namespace velun::ui {

class SwitchRow;

class SettingsSection : public QWidget {
  Q_OBJECT
 public:
  SettingsSection(QString headingFr, QString headingEn, QWidget *parent);

  QString headingText() const;
  // By setting name, when the switch is in this section.
  SwitchRow *switchRow(const QString &key) const { return switches_.value(key); }

  // Puts the texts of the current language into the labels.
  virtual void retranslate();
  // Puts the current settings into the controls.
  virtual void sync();
  // Colours that a style sheet does not reach, after a change of theme or accent.
  virtual void restyle() {}

 protected:
  QVBoxLayout *column() const { return column_; }
  // Calls `set` with the French or English text now and again at each change of language.
  void bindText(std::function<void(const QString &)> set, QString fr, QString en);
  // Calls `show` at each sync, to put a setting's current value into its control.
  void bindValue(std::function<void()> show);
  QLabel *label(const char *role, qreal px, int weight);
  // A row with a title (and a subtitle when asked) at the left and `control` at the right.
  QWidget *controlRow(QString fr, QString en, QWidget *control, QLabel **subtitle = nullptr);
  SwitchRow *addSwitch(const QString &key, QString titleFr, QString titleEn, QString helpFr, QString helpEn,
                       bool (Settings::*get)() const, std::optional<bool> SettingsUpdate::*field);

 private:
  QVBoxLayout *column_;
  QLabel *heading_;
  QList<std::pair<std::function<void(const QString &)>, std::pair<QString, QString>>> texts_;
  QList<std::function<void()>> values_;
  QHash<QString, SwitchRow *> switches_;
};

}  // namespace velun::ui
