#pragma once
// The one object through which the screens see and change mail: every account's main
// connection, folders, state and last error, the current view and its listed messages.
// Operations are coroutines on the event loop; they end with a changed() notification exactly
// where the screens need to rebuild.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/mail/account.h"
#include "platform/mail/client.h"
#include "platform/mail/mime/mime_message.h"
#include "platform/mail/net/turn_queue.h"
#include "platform/mail/records.h"

namespace velun {

using platform::mail::MailboxFlag;
using platform::mail::MailboxPtr;
using platform::mail::MimeMessagePtr;
using platform::mail::TurnQueue;
using ClientPtr = std::shared_ptr<platform::mail::MailClient>;

// Every number and time constant of the hub, in one place. Tests may shorten or move the clock.
struct HubTiming {
  int pageSize = 40;
  qint64 sortWindowSeconds = 5184000;  // 60 days
  std::chrono::milliseconds connectTimeout{25000};
  std::chrono::milliseconds writeTimeout{10000};
  qint64 downloadLimit = 81920;
  int cacheEntries = 60;
  int cachePreviewLength = 300;
  qsizetype previewInputLimit = 256 * 1024;  // UTF-16 units of HTML given to the preview regexes
  // An account in error tries again by itself, first after retryFirst, each time twice as late,
  // never later than retryMax.
  std::chrono::milliseconds retryFirst{10000};
  std::chrono::milliseconds retryMax{300000};
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
  // Calls fn once after the delay unless context is gone by then (tests may run the calls themselves).
  std::function<void(std::chrono::milliseconds, QObject *, std::function<void()>)> after =
      [](std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) {
        QTimer::singleShot(delay, context, std::move(fn));
      };
};

enum class AccountState { offline, connecting, online, error };
// "AccountState.online", ...
QString accountStateText(AccountState state);

// What the message list shows. An account id or none (all accounts), a special-folder flag or
// none, a decoded mailbox path or none.
struct MailView {
  std::optional<QString> account;
  std::optional<MailboxFlag> flag;
  std::optional<QString> path;

  static MailView allInboxes() { return MailView{std::nullopt, MailboxFlag::Inbox, std::nullopt}; }
  bool operator==(const MailView &) const = default;
  // account id or "all", "_", flag name or "-", "_", path or "".
  QString cacheKey() const;
};

// The component's name of a mailbox flag ("inbox", "hasChildren", ...), and back.
QString mailboxFlagName(MailboxFlag flag);
std::optional<MailboxFlag> mailboxFlagFromName(const QString &name);
const QList<MailboxFlag> &allMailboxFlags();

// One listed message. Shared (MsgPtr) by the list, the reader, search results and the
// composer; the hub changes it in place.
class Msg {
 public:
  Msg(AccountPtr account, MailboxPtr box, MimeMessagePtr mime);

  AccountPtr account;
  MailboxPtr box;
  MimeMessagePtr mime;
  bool full = false;
  std::optional<bool> attachments;
  std::optional<QString> previewText;
  // UIDVALIDITY of its mailbox when the row was listed (0: unknown), and whether the row was
  // read from the list cache. The cache cannot keep UIDVALIDITY, so a cached row's UID may
  // name another message once the mailbox was recreated: the server is asked about a row only
  // once a refresh has listed it again.
  quint32 uidValidity = 0;
  bool cached = false;

  // account id "|" decoded path "|" UID, else sequence number, else "null".
  QString key() const;
  QString subject() const;
  std::optional<platform::mail::MailAddress> sender() const;
  QString senderName() const;  // "?" without sender; display name, else the address
  QDateTime date() const;      // the epoch (as local time) when missing or unreadable
  bool flagged() const;
  bool seen() const;
  bool hasAttachments() const;
  bool isService() const;
  // Whether UID commands may name this row in `selected` (its mailbox as just selected, or
  // none before the selection): IMAP rows from the cache may not, nor rows listed under
  // another UIDVALIDITY than the mailbox has now.
  bool uidsHoldIn(const MailboxPtr &selected) const;
  // Plain text of the message on one line; stored in previewText on first read.
  QString preview();
};
using MsgPtr = std::shared_ptr<Msg>;

// Text repair for UTF-8 that was read as ISO-8859-1.
QString fixMojibake(const QString &text);
// The short text shown for a failure's own text, in the current language.
QString humanError(const QString &failure);
// The same, for a caught exception (MailError, SmtpError, MimeError or any std::exception).
QString humanError(std::exception_ptr failure);
// The text of a caught exception, as it is written in the debug output.
QString failureText(std::exception_ptr failure);
// The first `units` UTF-16 units of `text`, one fewer when the cut would split a surrogate pair.
QString cutUtf16(const QString &text, qsizetype units);

// A connect that is running; later callers for the same account wait for it. A dropped one
// (the account was disconnected meanwhile) keeps nothing it made.
class ConnectFlight : public QObject {
  Q_OBJECT
 public:
  bool done = false;
  bool dropped = false;
  ClientPtr result;
 Q_SIGNALS:
  void finished();
};

class MailHub : public QObject {
  Q_OBJECT
 public:
  // Makes a client of the given protocol ("imap" or "pop") with these settings and options.
  using ClientFactory = std::function<ClientPtr(QString protocol, platform::mail::MailAccount account,
                                                platform::mail::ClientOptions options)>;

  static MailHub &instance();
  // Test only: drops the hub (its clients too) and forgets the timing and factory overrides.
  static void resetForTesting();
  static ClientFactory defaultClientFactory();
  void setClientFactory(ClientFactory factory) { factory_ = std::move(factory); }
  // Trusted besides the system's, for every client the hub makes (tests bring their CA).
  void setExtraCaCertificates(QList<QSslCertificate> certs) { extraCa_ = std::move(certs); }
  HubTiming &timing() { return timing_; }

  // ---- state, read only (the screens change it only through operations) ----
  const MailView &view() const { return view_; }
  const QList<MsgPtr> &msgs() const { return msgs_; }  // newest first
  bool loading() const { return loading_; }            // a refresh, open or load-more is running
  bool hasMore() const;
  AccountState stateOf(const QString &accountId) const;
  // The short text of the account's last failure in the current language; "" when none.
  QString errorOf(const QString &accountId) const;
  QList<MailboxPtr> folders(const QString &accountId) const;
  const QStringList &blocked() const { return blocked_; }  // lower-case addresses, in insertion order
  // Called for unseen new inbox mail.
  void setOnNewMail(std::function<void(MsgPtr)> callback) { onNewMail_ = std::move(callback); }

  // ---- connections ----
  QCoro::Task<ClientPtr> connect(AccountPtr account);
  QCoro::Task<void> connectAll();
  QCoro::Task<void> disconnect(AccountPtr account);
  MailboxPtr boxFor(const AccountPtr &account, const MailView &v) const;
  MailboxPtr special(const AccountPtr &account, MailboxFlag flag) const;
  ClientPtr clientOf(const AccountPtr &account) const;
  QCoro::Task<std::optional<QString>> test(AccountPtr account);

  // ---- views ----
  QCoro::Task<void> open(MailView v);
  QCoro::Task<void> refresh();
  QCoro::Task<void> loadMore();

  // ---- message actions ----
  // Moves and deletions hide the messages at once; a group whose server operation fails (or
  // cannot run) gets its messages back and its error text recorded.
  QCoro::Task<void> markSeen(QList<MsgPtr> list, bool seen);
  QCoro::Task<void> markFlagged(QList<MsgPtr> list, bool flagged);
  // \Answered on the server only, in the message's own account chain and folder; never fails and
  // changes nothing locally.
  QCoro::Task<void> markAnswered(MsgPtr m);
  QCoro::Task<void> deleteMessages(QList<MsgPtr> list);  // "delete": to Trash, for good inside it
  QCoro::Task<void> archive(QList<MsgPtr> list);
  QCoro::Task<void> junk(QList<MsgPtr> list);
  QCoro::Task<void> notJunk(QList<MsgPtr> list);
  QCoro::Task<void> moveTo(QList<MsgPtr> list, MailboxPtr target);
  void hideLocal(const QList<MsgPtr> &list);
  // Only messages of the current view come back into the list.
  void restoreLocal(const QList<MsgPtr> &list);
  // Failures reach the caller.
  QCoro::Task<void> emptyFolder(AccountPtr account, MailboxFlag flag);
  QList<MsgPtr> fromSameSender(const MsgPtr &m) const;

  // ---- blocked senders, kept in "blocked.json" ----
  QCoro::Task<void> block(MsgPtr m);
  QCoro::Task<void> unblock(QString address);
  QCoro::Task<void> loadBlocked();
  // Whether the message's sender address, in lower case, is blocked.
  bool isBlocked(const Msg &m) const;

  // ---- loading, search, sending, drafts (none of them notifies) ----
  // Never fails; the Msg is changed in place (for a row from the list cache, the refreshed row
  // of the same message is, and comes back). A cached row is not loaded before the refresh.
  QCoro::Task<MsgPtr> loadFull(MsgPtr m);
  // None without a main connection; other failures reach the caller.
  QCoro::Task<std::optional<platform::mail::MimePart>> loadPart(MsgPtr m, QString fetchId);
  QCoro::Task<QList<MsgPtr>> search(QString text);  // never fails; newest first
  // SMTP failures reach the caller; the copy to Sent is best effort.
  QCoro::Task<void> send(AccountPtr account, MimeMessagePtr message);
  // True only when the draft was stored on the server.
  QCoro::Task<bool> saveDraft(AccountPtr account, MimeMessagePtr message);

  // Types of the hub's own steps. An operation on one account and mailbox group:
  using GroupOperation = std::function<QCoro::Task<void>(ClientPtr, MailboxPtr, QList<MsgPtr>)>;
  // Where a move takes a group: a folder, or nothing with forGood for a deletion inside Trash.
  struct MoveTarget {
    MailboxPtr box;
    bool forGood = false;
  };
  using TargetRule = std::function<QCoro::Task<MoveTarget>(ClientPtr, AccountPtr, MailboxPtr)>;

 Q_SIGNALS:
  void changed();
  // A message action did not reach the server of this account; `text` says why, and what the
  // screens show of it is back to what the server holds.
  void actionFailed(QString accountId, QString text);

 private:
  friend class MailHubTestAccess;

  // Everything the hub keeps about one account; dropping the account is one erase. An account
  // without a record is offline.
  struct AccountRecord {
    ClientPtr client;             // the main connection
    QList<MailboxPtr> boxes;      // its folders, in display order, tagged
    AccountState state = AccountState::offline;
    QString error;                // the last failure's own text, shown through humanError
    // While in error: the delay before the next attempt, and the attempt waiting (0: none).
    std::chrono::milliseconds retryDelay{0};
    quint64 retryTicket = 0;
    QMetaObject::Connection newMail, lost, restored;  // subscriptions to the main connection
    // Paging of the current view.
    int page = 0;
    bool more = false;
    // The last server sort: UIDs newest first, and whether it covers all messages.
    std::optional<QList<quint32>> sortedUids;
    bool sortedFull = false;
    // The mailbox the watch follows, selected again when the chain runs dry, and the inbox's
    // UIDNEXT as far as new mail was announced (0: not known yet).
    MailboxPtr watched;
    quint32 inboxUidNext = 0;
    ClientPtr previewClient;      // the preview pass's own connection
  };

  using Done = std::shared_ptr<QSet<QString>>;  // groups whose server operation ran to its end

  MailHub();
  ~MailHub() override;
  void notify() { Q_EMIT changed(); }
  const AccountRecord *record(const QString &accountId) const;
  void setError(const QString &accountId, const QString &failure);

  // connections
  platform::mail::ClientOptions mainOptions() const;
  ClientPtr makeClient(const Account &account, platform::mail::ClientOptions options) const;
  QCoro::Task<ClientPtr> connectOnce(AccountPtr account, std::shared_ptr<ConnectFlight> flight);
  void subscribe(const AccountPtr &account, const ClientPtr &client);
  void connectionLost(const QString &accountId, const ClientPtr &client);
  // A connection of the account other than the main one broke while in use.
  void otherConnectionLost(const QString &accountId, const QString &failure);
  static void tagByName(const QList<MailboxPtr> &list);
  QList<AccountPtr> viewAccounts(const MailView &v) const;

  // the chain: waits for this account's earlier chained operations; the turn ends when it is
  // released or dies. When the chain runs dry and the operations left another mailbox selected
  // than the one the watch follows, a last chained step selects the watched one again.
  QCoro::Task<TurnQueue::Turn> chainTurn(const QString &accountId);
  void chainRanDry(const QString &accountId);
  QCoro::Task<void> reselectWatched(QString accountId);
  // Selects a mailbox of the account's main connection; when it is the inbox, mail that came
  // while the connection looked elsewhere is announced.
  QCoro::Task<MailboxPtr> selectOn(AccountPtr account, ClientPtr client, MailboxPtr box);
  QCoro::Task<void> announceMissed(AccountPtr account, ClientPtr client, MailboxPtr inbox, quint32 from);
  void startWatch(const ClientPtr &client);
  // Connects each account first; a group that could not run or failed is told with actionFailed.
  QCoro::Task<void> grouped(QList<MsgPtr> messages, GroupOperation op);
  QCoro::Task<void> accountGroups(AccountPtr account, QList<QList<MsgPtr>> groups, GroupOperation op);
  // False when the group's operation failed.
  QCoro::Task<bool> groupStep(ClientPtr client, QList<MsgPtr> group, GroupOperation op);
  void onNew(AccountPtr account, ClientPtr client, MimeMessagePtr message);

  // coming back: an account in error tries again by itself, with a back-off and at once when
  // the network returns; any exchange that works puts it back online.
  void scheduleRetry(const QString &accountId);
  void retryDue(const QString &accountId, quint64 ticket);
  void retryNow(const QString &accountId);
  QCoro::Task<void> recover(QString accountId);
  void accountWorked(const QString &accountId);
  void watchNetwork();
  void networkBack();

  // views
  QCoro::Task<void> refreshAccount(AccountPtr account, MailView v, std::shared_ptr<QList<MsgPtr>> out,
                                   std::shared_ptr<int> loaded);
  QCoro::Task<QList<MimeMessagePtr>> fetchPage(AccountPtr account, ClientPtr client, MailboxPtr box, int page);
  // Filters of a refresh for one message in view v: hidden, \Deleted, flagged view.
  bool keptByFilters(const Msg &m, const MailView &v) const;
  // A row read from the list cache is replaced by the row a refresh listed for the same
  // message, when there is one (actions name a message by the refreshed row's UID).
  MsgPtr refreshed(const MsgPtr &m) const;
  QList<MsgPtr> refreshed(const QList<MsgPtr> &list) const;

  // list cache
  QString cacheFile(const MailView &v) const;
  QCoro::Task<void> saveCache(MailView v, QList<MsgPtr> list);
  QCoro::Task<QList<MsgPtr>> loadCache(MailView v);
  // The file's bytes for a list, and the strict reader of them (throws std::runtime_error).
  QByteArray encodeCache(const QList<MsgPtr> &list);
  QList<MsgPtr> decodeCache(const QByteArray &bytes) const;
  void startCacheWrite(MailView v, QList<MsgPtr> list);

  // preview pass: listed IMAP messages not loaded yet are fetched over a second connection per
  // account (never the chain), in chunks, whole when small, never setting \Seen.
  QCoro::Task<void> fillPreviews(QList<MsgPtr> list);  // never fails
  QCoro::Task<ClientPtr> previewClient(AccountPtr account);
  // Forgets the account's preview connection and closes it without waiting (disconnect).
  void dropPreviewClient(const QString &accountId);

  // actions
  QCoro::Task<void> markFlag(QList<MsgPtr> list, QString flag, bool on);
  void removeLocal(const QList<MsgPtr> &list);
  QCoro::Task<void> moveOut(QList<MsgPtr> list, TargetRule rule);
  QCoro::Task<void> moveStep(TargetRule rule, Done done, ClientPtr client, MailboxPtr box, QList<MsgPtr> group);
  GroupOperation moveOp(TargetRule rule, Done done);
  QCoro::Task<MailboxPtr> ensureFolder(ClientPtr client, AccountPtr account, MailboxFlag flag, QString name);
  QCoro::Task<void> imapOut(ClientPtr client, QList<MsgPtr> group, MailboxPtr target);
  bool belongsToView(const Msg &m) const;
  QCoro::Task<MoveTarget> ensuredTarget(ClientPtr client, AccountPtr account, MailboxFlag flag, QString name);
  TargetRule ensureRule(MailboxFlag flag, QString name);
  TargetRule trashRule(QString name);
  TargetRule inboxRule();

  // blocked senders
  QString blockedFile() const;
  // Blocked senders' inbox mail found by a refresh or a new-mail event: moved to the junk
  // folder without waiting on IMAP; only hidden on POP3, where a move deletes for good.
  void junkBlockedFound(QList<MsgPtr> found);

  // search and sending
  QCoro::Task<void> searchAccount(AccountPtr account, MailView v, QString needle, std::shared_ptr<QList<MsgPtr>> out);
  std::unique_ptr<class SmtpSender> smtp(const Account &account) const;

  ClientFactory factory_;
  QList<QSslCertificate> extraCa_;
  HubTiming timing_;
  QHash<QString, AccountRecord> accounts_;
  MailView view_ = MailView::allInboxes();
  QList<MsgPtr> msgs_;
  bool loading_ = false;
  QSet<QString> hidden_;  // keys of messages hidden while an undo or a server operation is pending
  std::function<void(MsgPtr)> onNewMail_;
  int previewGeneration_ = 0;
  QStringList blocked_;
  // Work in flight per account, which outlives a disconnect: the chain, a running connect, a
  // preview connection being made, and a reselection step. The chain stays after a disconnect
  // (kept for the hub's life, not in the record) so that work still queued or running then keeps
  // its place before whatever follows a reconnect; it dies with the hub, whose waiting
  // operations are then never resumed.
  std::map<QString, std::unique_ptr<TurnQueue>> chains_;
  QHash<QString, std::shared_ptr<ConnectFlight>> connecting_;
  QHash<QString, std::shared_ptr<ConnectFlight>> previewFlights_;
  QSet<QString> reselecting_;
  quint64 retryTickets_ = 0;
  bool networkWatched_ = false;
  bool networkUp_ = true;
  // Per message key and flag, while changes of that flag are on their way: how many, and what
  // the server holds as far as the finished ones tell.
  struct FlagChange {
    int pending = 0;
    bool onServer = false;
  };
  QHash<QString, FlagChange> flagChanges_;
};

}  // namespace velun
