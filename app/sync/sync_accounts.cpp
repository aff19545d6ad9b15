#include "app/sync/sync_accounts.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <stdexcept>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/mail/secret.h"
#include "app/sync/sync_seal.h"
#include "platform/os/files.h"

namespace velun {

namespace {

using json = nlohmann::ordered_json;

// A JSON string value, "" when absent or null; anything else throws.
std::optional<QString> optionalString(const json &object, const char *key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}

// Address, servers, login or password changed: the account's connections are stale.
bool connectionChanged(const Account &before, const Account &after, const QString &newPassword) {
  return before.email != after.email || before.protocol != after.protocol || before.incoming != after.incoming ||
         before.outgoing != after.outgoing || before.login != after.login ||
         unprotectSecret(before.secret) != newPassword;
}

// What one element of the phone's list will do, once everything has been checked.
struct Planned {
  AccountPtr target;  // the store's account to update in place; null for a new account
  Account account;    // the account as it will be
  QString password;
  std::optional<QByteArray> picture;  // bytes to write to account.avatar
};

}  // namespace

QCoro::Task<json> exportAccounts() {
  // Everything is taken from the list as it is now; only the picture files are read later.
  const QList<AccountPtr> accounts = AccountStore::instance().accounts();
  // The phone is never handed a password read as "" because the keyring was locked.
  for (const AccountPtr &a : accounts) co_await awaitSecret(a->secret);
  QList<json> objects;
  QList<QString> pictures;
  for (const AccountPtr &a : accounts) {
    json object = a->toJson();
    object.erase("secret");
    object.erase("avatar");
    object["password"] = unprotectSecret(a->secret).toStdString();
    objects.append(std::move(object));
    pictures.append(a->avatar.value_or(QString()));
  }
  json list = json::array();
  for (qsizetype i = 0; i < objects.size(); ++i) {
    json &object = objects[i];
    const QString &path = pictures[i];
    if (!path.isEmpty() && QFileInfo(path).isFile()) {
      const QString suffix = QFileInfo(path).suffix();
      const std::optional<QByteArray> bytes = co_await platform::os::readFileWhole(path, platform::os::kNoSizeLimit);
      if (bytes) {
        object["avatarExt"] = suffix.isEmpty() ? std::string() : "." + suffix.toStdString();
        object["avatarData"] = bytes->toBase64().toStdString();
      }
    }
    list.push_back(std::move(object));
  }
  co_return list;
}

QCoro::Task<SyncOutcome> importAccounts(json list) {
  if (!list.is_array()) throw std::runtime_error("the accounts are not a list");
  co_await prepareProtection();  // protectSecret below fails without the key
  AccountStore &store = AccountStore::instance();
  SyncOutcome outcome;
  outcome.received = int(list.size());

  // 1. Check and build every account; nothing is changed yet.
  static const QRegularExpression safeExt(QStringLiteral("^\\.[A-Za-z0-9]+$"));
  static const QRegularExpression safeId(QStringLiteral("^[0-9A-Za-z]+$"));
  const QString avatars = store.avatarsDir();
  if (avatars.isEmpty()) throw std::runtime_error("no data folder");
  QList<Planned> plans;
  QHash<QString, qsizetype> planOf;  // lower-case address -> plan
  for (const json &element : list) {
    if (!element.is_object()) throw std::runtime_error("an account is not an object");
    json object = element;
    const QString address = optionalString(object, "email").value_or(QString()).toLower();
    if (address.isEmpty()) continue;
    const std::optional<QString> password = optionalString(object, "password");
    const std::optional<QString> avatarData = optionalString(object, "avatarData");
    const std::optional<QString> avatarExt = optionalString(object, "avatarExt");
    object.erase("password");
    object.erase("avatarData");
    object.erase("avatarExt");

    // The same address twice in one list: the later element replaces the earlier one.
    const auto known = planOf.constFind(address);
    Planned *earlier = known == planOf.constEnd() ? nullptr : &plans[*known];
    AccountPtr existing;
    if (!earlier) {
      for (const AccountPtr &a : store.accounts())
        if (a->email.toLower() == address) {
          existing = a;
          break;
        }
    }
    QString id = earlier ? earlier->account.id : existing ? existing->id : Account::newId();
    if (!safeId.match(id).hasMatch()) throw std::runtime_error("an account id is not usable in a file name");
    // The phone's id, secret and picture path are never taken.
    object["id"] = id.toStdString();
    object["secret"] = "";
    object["avatar"] = nullptr;
    Planned plan;
    plan.target = earlier ? earlier->target : existing;
    plan.account = Account::fromJson(object);
    plan.password = password.value_or(QString());
    plan.account.secret = protectSecret(plan.password);
    std::optional<QByteArray> picture;
    if (avatarData) {
      std::optional<QByteArray> bytes = strictBase64(*avatarData);
      if (!bytes) throw std::runtime_error("the picture is not Base64");
      // The folder is drawn in every pane and handed back to the phone: only a picture goes
      // there. One that does not decode is dropped, as if none had come.
      QFuture<bool> decoding = QtConcurrent::run(decodesAsPicture, *bytes);
      const bool decodes = co_await decoding;
      if (decodes) picture = std::move(bytes);
    }
    if (picture) {
      const QString ext = avatarExt && safeExt.match(*avatarExt).hasMatch() ? *avatarExt : QStringLiteral(".png");
      plan.picture = std::move(picture);
      plan.account.avatar = QDir(avatars).filePath(
          QStringLiteral("%1-%2%3").arg(id).arg(QDateTime::currentMSecsSinceEpoch()).arg(ext));
    } else if (earlier) {
      plan.account.avatar = earlier->account.avatar;
      plan.picture = earlier->picture;
    } else if (existing) {
      plan.account.avatar = existing->avatar;
    }
    if (earlier) {
      *earlier = std::move(plan);
    } else {
      planOf.insert(address, plans.size());
      plans.append(std::move(plan));
    }
  }

  // 2. The pictures.
  for (const Planned &plan : plans) {
    if (!plan.picture) continue;
    const bool written = co_await platform::os::writeFileWhole(*plan.account.avatar, *plan.picture, platform::os::kNoSizeLimit);
    if (!written) throw std::runtime_error("a picture could not be written");
  }

  // 3. The store, in one go: the accounts to update must still be there.
  for (const Planned &plan : plans)
    if (plan.target && !store.accounts().contains(plan.target))
      throw std::runtime_error("an account was removed during the exchange");
  QList<AccountPtr> added;
  QList<std::pair<AccountPtr, Account>> previous;  // to put back when the store cannot be saved
  for (Planned &plan : plans) {
    if (plan.account.incoming.security == QLatin1String("none") || plan.account.outgoing.security == QLatin1String("none"))
      outcome.plainTextIds << plan.account.id;
    if (plan.target) {
      if (connectionChanged(*plan.target, plan.account, plan.password)) outcome.changedIds << plan.account.id;
      previous.append({plan.target, *plan.target});
      // In place: whoever holds this account sees the change.
      *plan.target = std::move(plan.account);
    } else {
      added.append(std::make_shared<Account>(std::move(plan.account)));
    }
  }
  for (const AccountPtr &a : added) {
    outcome.addedIds << a->id;
    store.append(a);  // saved once below
  }
  outcome.added = int(added.size());
  const bool stored = co_await store.save();
  if (!stored) {
    // Kept only in memory, the phone's accounts would be gone after a restart while the phone
    // is told they arrived.
    for (auto &[target, before] : previous) *target = std::move(before);
    for (const AccountPtr &a : added) store.takeOut(a);
    store.notifyRestored();
    throw std::runtime_error("the accounts could not be stored");
  }
  co_return outcome;
}

QCoro::Task<void> reconnectChanged(QStringList ids) {
  for (const QString &id : ids) {
    const AccountPtr account = AccountStore::instance().byId(id);
    if (!account) continue;
    MailHub &hub = MailHub::instance();
    const bool wasConnected = hub.clientOf(account) != nullptr;
    try {
      co_await hub.disconnect(account);
      if (wasConnected) co_await hub.connect(account);
    } catch (const std::exception &e) {
      qWarning("phone sync: reconnecting an account failed: %s", e.what());
    }
  }
}

}  // namespace velun
