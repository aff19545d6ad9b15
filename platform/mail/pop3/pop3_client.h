#pragma once
// POP3 (RFC 1939, 2449 CAPA, 2595 STLS, 5034 SASL) behind the common client interface.
// One mailbox, the inbox. A POP3 session sees the maildrop as it was at login, so selecting
// the inbox opens a fresh session; deletions are committed by QUIT. Messages are keyed by
// their UIDL: MessageMeta::uid holds a stable 32-bit digest of it, so the same message keeps
// its key across sessions and runs. What POP3 cannot do is refused with MailError(Unsupported).
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <optional>

#include "platform/mail/client.h"
#include "platform/mail/net/turn_queue.h"

namespace platform::mail {

class MailConnection;

class Pop3Client : public MailClient {
  Q_OBJECT
 public:
  Pop3Client(MailAccount account, ClientOptions options, QObject *parent = nullptr);
  ~Pop3Client() override;

  // The key of a message with this UIDL (never 0).
  static quint32 keyOfUidl(const QByteArray &uidl);

  // Session.
  QCoro::Task<void> connectToServer() override;
  QCoro::Task<void> disconnectFromServer() override;
  bool isConnected() const override;
  bool hasCapability(const QString &name) const override;  // CAPA tags: "UIDL", "TOP", "STLS"

  // The inbox, and nothing else.
  QCoro::Task<QList<MailboxPtr>> listMailboxes(QList<MailboxFlag> order) override;
  QCoro::Task<MailboxPtr> createMailbox(QString path) override;
  QCoro::Task<MailboxPtr> select(MailboxPtr mailbox) override;  // fresh session + STAT
  MailboxPtr selectedMailbox() const override;

  // Whole messages (RETR) within options().downloadLimit, headers only (TOP n 0) above it.
  QCoro::Task<QList<MimeMessagePtr>> fetchPage(int page, int pageSize) override;
  QCoro::Task<QList<MimeMessagePtr>> fetchByUids(QList<quint32> uids) override;  // headers only
  QCoro::Task<QList<MimeMessagePtr>> fetchWholeIfSmall(QList<quint32> uids) override;
  QCoro::Task<MimeMessagePtr> fetchWhole(MessageMeta message) override;
  QCoro::Task<FetchedPart> fetchPart(MessageMeta message, QString fetchId) override;

  QCoro::Task<QList<quint32>> sortByDateDescending(std::optional<QDate> since) override;
  QCoro::Task<QList<MimeMessagePtr>> search(QString text, int pageSize) override;

  QCoro::Task<void> storeFlags(QList<MessageMeta> messages, QStringList flags, bool add) override;
  QCoro::Task<void> moveMessages(QList<quint32> uids, MailboxPtr target) override;
  QCoro::Task<void> copyMessages(QList<quint32> uids, MailboxPtr target) override;
  // DELE for each message still on the server (found by UIDL in the current session), then
  // QUIT, which commits them. Messages already gone are skipped.
  QCoro::Task<void> deleteMessages(QList<MessageMeta> messages) override;
  QCoro::Task<void> expunge(QList<quint32> uids) override;
  QCoro::Task<void> deleteAll() override;
  QCoro::Task<void> append(MailboxPtr mailbox, QByteArray raw, QStringList flags) override;

  // Every `minutes`, a fresh session compares the UIDL list with the one known and raises
  // newMessage for each new message.
  void startWatch(int minutes) override;
  QCoro::Task<void> stopWatch() override;
  bool isWatching() const override;

  // Length of one watch "minute" (tests shorten it).
  void setWatchMinute(std::chrono::milliseconds minute) { watchMinute_ = minute; }

 Q_SIGNALS:
  void watchTickDone();  // internal: a watch round ended

 private:
  struct Status {
    bool ok = false;
    QByteArray text;  // after "+OK " / "-ERR "
  };

  QCoro::Task<void> openSession();
  QCoro::Task<void> ensureSession();
  QCoro::Task<void> endSession();
  void dropSession();
  void lostConnection();
  bool sessionOpen() const;
  QCoro::Task<void> upgradeTls();
  QCoro::Task<void> login();
  QCoro::Task<void> readCapabilities();

  QCoro::Task<Status> command(QByteArray line);
  // `greeting`: the first line of a session, where an IMAP server's "* OK" is told apart.
  QCoro::Task<Status> readStatus(bool greeting = false);
  QCoro::Task<QByteArray> readMultiline(qint64 maxBytes);
  QCoro::Task<QList<QByteArray>> readMultilineLines(qint64 maxBytes);
  QCoro::Task<void> loadSizes();
  QCoro::Task<void> loadUidls();
  QCoro::Task<MimeMessagePtr> retrieve(int number, bool wholeIfSmall, bool forceWhole);
  QCoro::Task<QList<MimeMessagePtr>> fetchNumbers(QList<int> numbers, bool wholeIfSmall);
  // The messages of these keys, fetched under the client's lock.
  QCoro::Task<QList<MimeMessagePtr>> fetchKeyed(QList<quint32> uids, bool wholeIfSmall);
  QList<int> numbersOf(const QList<quint32> &uids) const;

  QCoro::Task<void> watchRound();
  void onWatchTimer();

  [[noreturn]] void refuse(const Status &s, MailError::Kind kind) const;
  [[noreturn]] void broken(const char *text);
  QString cleanServerText(const QByteArray &text) const;
  MessageMeta metaOf(int number) const;
  MailboxPtr inbox();

  // Session state.
  QPointer<MailConnection> conn_;
  QStringList capabilities_;  // CAPA tags, upper case; empty when CAPA is not understood
  bool capaKnown_ = false;
  int count_ = 0;
  std::optional<QList<qint64>> sizes_;          // by message number - 1
  std::optional<QList<QByteArray>> uidls_;      // by message number - 1
  bool uidlRefused_ = false;

  bool connected_ = false;
  bool lost_ = false;  // connectionLost was told, connectionRestored not yet
  TurnQueue turns_;  // one operation on the session at a time
  MailboxPtr inbox_;
  MailboxPtr selected_;

  // Watch.
  QTimer *watchTimer_ = nullptr;
  std::chrono::milliseconds watchMinute_{60000};
  bool watchRunning_ = false;
  bool watchInSession_ = false;
  bool watchStopping_ = false;
  std::optional<QSet<QByteArray>> knownUidls_;
  int knownCount_ = -1;
};

}  // namespace platform::mail
