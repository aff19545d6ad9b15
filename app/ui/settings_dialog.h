#pragma once
// The settings dialog: every setting that has a control, the accounts (each opens its own
// settings), adding an account, and the blocked senders. Each control writes its setting at
// once; there is no Save. The dialog follows the settings, the hub and the account store in place.
#include "app/mail/account.h"
#include "app/ui/common/overlay.h"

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
class AccountsSection;
class AppearanceSection;
class BlockedSection;
class NumberDropdown;
class ReadingSection;
class RoundButton;
class SegmentedChoice;
class SettingsAccountRow;
class SettingsSection;
class ShellState;
class SwitchRow;
class WritingSection;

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
  SegmentedChoice *languageChoice() const;
  SegmentedChoice *themeChoice() const;
  AccentSwatches *swatches() const;
  QString accentSubtitle() const;
  // By setting name: "compact", "markRead", "blockImages", "confirmDelete", "notify", "composeHtml".
  SwitchRow *switchRow(const QString &key) const;
  NumberDropdown *pollDropdown() const;
  NumberDropdown *undoDropdown() const;
  QList<SettingsAccountRow *> accountRows() const;
  QPushButton *addAccountButton() const;
  QLabel *noBlockedLabel() const;
  QStringList blockedShown() const;
  QPushButton *unblockButton(const QString &address) const;
  QScrollArea *scrollArea() const { return scroll_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void buildHeader();
  void scheduleSync();
  void applyLook();
  void addAccountClicked();
  static QCoro::Task<void> openAccount(QPointer<SettingsDialog> self, AccountPtr account);

  QPointer<ShellState> state_;
  QScrollArea *scroll_;
  QLabel *title_;
  RoundButton *close_;
  AccountsSection *accounts_;
  AppearanceSection *appearance_;
  ReadingSection *reading_;
  WritingSection *writing_;
  BlockedSection *blocked_;
  QList<SettingsSection *> sections_;
  QString shownLang_;
  std::optional<std::pair<QRgb, bool>> shownLook_;
  bool dirty_ = false;
};

}  // namespace velun::ui
