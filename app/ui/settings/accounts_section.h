#pragma once
// The settings' first section: one row per account, each opening that account's settings, and
// the button that adds an account.
#include <QList>

#include "app/mail/account.h"
#include "app/ui/common/hover_button.h"
#include "app/ui/settings/settings_section.h"

class QPushButton;

namespace velun::ui {

class AccountAvatar;

// One account: its avatar, its title and "address · profile, photo, signature, servers", a chevron.
class SettingsAccountRow : public HoverButton {
  Q_OBJECT
 public:
  SettingsAccountRow(AccountPtr account, QWidget *parent = nullptr);
  const AccountPtr &account() const { return account_; }
  QString title() const;
  QString subtitle() const;
  // Repaints from the account, which its settings dialog edits in place.
  void sync();
  QSize sizeHint() const override { return {400, 56}; }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  AccountPtr account_;
  AccountAvatar *avatar_;
};

class AccountsSection : public SettingsSection {
  Q_OBJECT
 public:
  AccountsSection(AccountStore &store, QWidget *parent);

  const QList<SettingsAccountRow *> &accountRows() const { return accountRows_; }
  QPushButton *addButton() const { return add_; }

  void retranslate() override;
  // Also follows the store: a row per account, in store order.
  void sync() override;
  void restyle() override;

 Q_SIGNALS:
  void accountClicked(AccountPtr account);
  void addClicked();

 private:
  AccountStore &store_;
  QVBoxLayout *accountsBox_;
  QList<SettingsAccountRow *> accountRows_;
  QPushButton *add_;
};

}  // namespace velun::ui
