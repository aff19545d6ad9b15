#pragma once
// The accounts side of the phone-sync exchange: what the desktop sends, and the merge of what
// the phone sent into the store.
#include <QStringList>
#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

namespace velun {

// What a completed exchange did.
struct SyncOutcome {
  int received = 0;  // elements of the phone's list, those without an address included
  int added = 0;
  // Accounts already here whose address, servers, login or password the phone changed: their
  // connections must be closed and opened again.
  QStringList changedIds;
  QStringList addedIds;
  // Accounts taken from the phone with a server whose security is "none": their password will
  // travel in clear, which the user should be told.
  QStringList plainTextIds;
};

// The desktop's accounts as they are sent: no stored secret or picture path, the clear
// password, the picture's bytes. Copies the store's list before its first suspension.
QCoro::Task<nlohmann::ordered_json> exportAccounts();
// Merges the phone's accounts into the store: all are checked and built first, then the
// pictures written, then the store changed and saved once. Throws on any failure, and then
// nothing is merged: when "accounts.json" cannot be written, the store is put back as it was.
// Existing accounts (same address) are updated in place.
QCoro::Task<SyncOutcome> importAccounts(nlohmann::ordered_json list);
// Each account of `ids` that had a session drops it and connects anew; one that had none stays
// unconnected. Failures are logged.
QCoro::Task<void> reconnectChanged(QStringList ids);

}  // namespace velun
