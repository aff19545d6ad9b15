#pragma once
// The settings dialog: every setting that has a control, the accounts (each opens its own
// settings), adding an account, and the blocked senders. Each control writes its setting at
// once; there is no Save. The dialog follows the settings, the hub and the account store in place.
#include "app/mail/account.h"
#include "app/settings.h"
#include "app/ui/common/hover_button.h"
#include "app/ui/common/overlay.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <functional>
#include <optional>
#include <utility>

class QLabel;
class QScrollArea;

namespace velun {
class MailHub;
}

namespace velun::ui {

class AccentSwatches;
class AccountAvatar;
class ElidedLabel;
class NumberDropdown;
class RoundButton;
class SegmentedChoice;
class ShellState;
class SwitchRow;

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

class SettingsDialog : public Overlay {
  Q_OBJECT
 public:
  static constexpr int kWidth = 620;
  static constexpr double kHeightShare = 0.84;
  static constexpr int kHeaderHeight = 56;

  SettingsDialog(QWidget *host, ShellState &state);

  // Runs after the dialog has closed through "Ajouter un compte" / "Add an account".
  std::function<void()> onAddAccount;

  // Pushes the current settings, accounts and blocked senders into the controls.
  void sync();

  // For tests.
  RoundButton *closeButton() const { return close_; }
  QString titleText() const;
  QStringList headings() const;
  SegmentedChoice *languageChoice() const { return lang_; }
  SegmentedChoice *themeChoice() const { return theme_; }
  AccentSwatches *swatches() const { return swatches_; }
  QString accentSubtitle() const;
  // By setting name: "compact", "markRead", "blockImages", "confirmDelete", "notify", "composeHtml".
  SwitchRow *switchRow(const QString &key) const { return switches_.value(key); }
  NumberDropdown *pollDropdown() const { return poll_; }
  NumberDropdown *undoDropdown() const { return undo_; }
  QList<SettingsAccountRow *> accountRows() const;
  QPushButton *addAccountButton() const { return add_; }
  QLabel *noBlockedLabel() const { return noBlocked_; }
  QStringList blockedShown() const;
  QPushButton *unblockButton(const QString &address) const;
  QScrollArea *scrollArea() const { return scroll_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  struct BlockedRow {
    QWidget *row;
    QLabel *mark;
    ElidedLabel *address;
    QPushButton *unblock;
  };

  void scheduleSync();
  // Calls `set` with the French or English text now and again at each change of language.
  void bindText(std::function<void(const QString &)> set, QString fr, QString en);
  void heading(QString fr, QString en);
  QLabel *label(const char *role, qreal px, int weight);
  QWidget *controlRow(QString fr, QString en, QWidget *control, QLabel **subtitle = nullptr);
  SwitchRow *addSwitch(const QString &key, QString titleFr, QString titleEn, QString helpFr, QString helpEn,
                       bool (Settings::*get)() const, std::optional<bool> SettingsUpdate::*field);
  // Calls `show` at each sync, to put a setting's current value into its control.
  void bindValue(std::function<void()> show);
  void applyLook();
  void styleBlockedRow(const BlockedRow &row);
  void syncAccounts();
  void syncBlocked();
  void addAccountClicked();
  static QCoro::Task<void> openAccount(QPointer<SettingsDialog> self, AccountPtr account);

  QPointer<ShellState> state_;
  MailHub &hub_;
  AccountStore &store_;
  QWidget *content_;
  QVBoxLayout *column_;
  QScrollArea *scroll_;
  QLabel *title_;
  RoundButton *close_;
  QList<QLabel *> headings_;
  QList<std::pair<std::function<void(const QString &)>, std::pair<QString, QString>>> texts_;
  QList<std::function<void()>> values_;
  SegmentedChoice *lang_, *theme_;
  AccentSwatches *swatches_;
  QLabel *accentName_;
  QHash<QString, SwitchRow *> switches_;
  NumberDropdown *poll_, *undo_;
  QVBoxLayout *accountsBox_;
  QList<SettingsAccountRow *> accountRows_;
  QPushButton *add_;
  QLabel *noBlocked_;
  QVBoxLayout *blockedBox_;
  QHash<QString, BlockedRow> blocked_;
  QStringList blockedOrder_;
  QString shownLang_;
  std::optional<std::pair<QRgb, bool>> shownLook_;
  bool dirty_ = false;
};

}  // namespace velun::ui
