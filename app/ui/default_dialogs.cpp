// The dialogs the shell opens by default: the real ones, each as an overlay on the host.
#include "app/settings.h"
#include "app/ui/account_dialog.h"
#include "app/ui/account_settings.h"
#include "app/ui/common/overlay.h"
#include "app/ui/composer/composer_window.h"
#include "app/ui/dialogs.h"
#include "app/ui/settings_dialog.h"
#include "app/ui/shell_state.h"
#include "app/ui/sync_dialog.h"
#include "app/ui/welcome_dialog.h"

namespace velun::ui {

QCoro::Task<QString> Dialogs::welcome(QWidget *host) {
  // The dialog is held through a QPointer, which becomes null if the widget is deleted before the
  // overlay finishes.
  QPointer<Overlay> dialog = new WelcomeDialog(host);
  const QString answer = co_await runOverlay(dialog);
  co_return answer;
}

QCoro::Task<bool> Dialogs::confirmDelete(QWidget *host, int count) {
  const QString title = velun::tr(QStringLiteral("Supprimer %1 message(s) ?"), QStringLiteral("Delete %1 message(s)?"))
                            .arg(count);
  QPointer<Overlay> dialog = makeConfirmDialog(host, title, velun::tr(QStringLiteral("Annuler"), QStringLiteral("Cancel")),
                                               velun::tr(QStringLiteral("Supprimer"), QStringLiteral("Delete")));
  const QString answer = co_await runOverlay(dialog);
  // Any answer other than kYes, closing without a choice included, counts as no.
  co_return answer == kYes;
}

QCoro::Task<AccountPtr> Dialogs::addAccount(QWidget *host, ShellState &state) {
  if (!host) co_return AccountPtr{};
  AccountStore *store = &state.store;  // the store outlives the dialog; the state may not
  QPointer<Overlay> dialog = new AccountDialog(host, *store, AccountDialogServices::standard(state.hub));
  const QString id = co_await runOverlay(dialog);
  // An empty id means the dialog closed without adding an account; otherwise the account is read
  // back from the store it was added to.
  co_return id.isEmpty() ? AccountPtr{} : store->byId(id);
}

QCoro::Task<void> Dialogs::sync(QWidget *host, ShellState &state) {
  QPointer<Overlay> dialog = new SyncDialog(host, state.clock());
  co_await runOverlay(dialog);
}
QCoro::Task<void> Dialogs::settings(QWidget *host, ShellState &state) {
  if (!host) co_return;
  auto *dialog = new SettingsDialog(host, state);
  // The guarded pointer makes the callback do nothing once the shell state is gone. The
  // add-account task is started here and not awaited.
  dialog->onAddAccount = [self = QPointer<ShellState>(&state)] {
    if (!self) return;
    [[maybe_unused]] QCoro::Task<void> adding = self->addAccount();
  };
  QPointer<Overlay> overlay = dialog;
  co_await runOverlay(overlay);
}
QCoro::Task<void> Dialogs::accountSettings(QWidget *host, ShellState &state, AccountPtr account) {
  // Nothing is shown without a host or an account.
  if (!host || !account) co_return;
  QPointer<Overlay> dialog =
      new AccountSettingsDialog(host, std::move(account), state.store, AccountSettingsServices::standard(state.hub));
  co_await runOverlay(dialog);
}
QCoro::Task<void> Dialogs::composer(QWidget *host, ShellState &state, ComposeRequest request) {
  // The returned task completes when showComposer's task does.
  co_await showComposer(host, state, std::move(request));
}

}  // namespace velun::ui
