#pragma once
// The settings' last section: the blocked senders in code-unit order, each with its Unblock
// button, or a line that says how to block one.
#include <QHash>
#include <QStringList>

#include "app/ui/settings/settings_section.h"

class QPushButton;

namespace velun {
class MailHub;
}

namespace velun::ui {

class ElidedLabel;

class BlockedSection : public SettingsSection {
  Q_OBJECT
 public:
  BlockedSection(MailHub &hub, QWidget *parent);

  QLabel *noneLabel() const { return noBlocked_; }
  // The addresses as shown, top to bottom.
  QStringList shown() const;
  QPushButton *unblockButton(const QString &address) const;

  void retranslate() override;
  // Also follows the hub's blocked senders.
  void sync() override;
  void restyle() override;

 private:
  struct BlockedRow {
    QWidget *row;
    QLabel *mark;
    ElidedLabel *address;
    QPushButton *unblock;
  };
  void styleRow(const BlockedRow &row);

  MailHub &hub_;
  QLabel *noBlocked_;
  QVBoxLayout *blockedBox_;
  QHash<QString, BlockedRow> blocked_;
  QStringList blockedOrder_;
};

}  // namespace velun::ui
