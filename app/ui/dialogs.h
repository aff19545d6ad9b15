#pragma once
// The dialogs the shell opens, as a seam that tests replace. Their default bodies, which build the
// real dialogs, are in default_dialogs.cpp: the controller includes only this interface, so the
// dialogs may include the controller.
#include "app/mail/account.h"

#include <QString>
#include <QCoro/QCoroTask>

class QWidget;

namespace velun::ui {

class ShellState;
struct ComposeRequest;

// The defaults of those not built here say so in a toast.
// Each shows an overlay on `host` and completes when it closes.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // "sync", "manual", or "" when it closed without a choice.
  virtual QCoro::Task<QString> welcome(QWidget *host);
  // True only for "Supprimer" / "Delete".
  virtual QCoro::Task<bool> confirmDelete(QWidget *host, int count);
  // The added account (already in the store), or null.
  virtual QCoro::Task<AccountPtr> addAccount(QWidget *host, ShellState &state);
  virtual QCoro::Task<void> sync(QWidget *host, ShellState &state);
  virtual QCoro::Task<void> settings(QWidget *host, ShellState &state);
  // Over the dialog that asked for it; the account is edited in place and saved there.
  virtual QCoro::Task<void> accountSettings(QWidget *host, ShellState &state, AccountPtr account);
  virtual QCoro::Task<void> composer(QWidget *host, ShellState &state, ComposeRequest request);
};

}  // namespace velun::ui
