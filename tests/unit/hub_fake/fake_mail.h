#pragma once
// A scriptable mail client for the hub's tests. One FakeMailServer holds the folders and the
// mail that every FakeMailClient made for it sees; it logs each server-side step in words
// ("select INBOX", "move 1,2 -> Trash", "sort since 2026-10-16"), fails the steps it is told
// to, and holds steps at gates.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <memory>

#include "platform/mail/client.h"
#include "platform/mail/mime/mime_message.h"

namespace hubfake {

using namespace platform::mail;

// Steps wait here while it is closed.
class Gate : public QObject {
  Q_OBJECT
 public:
  bool isOpen = true;
  int waiting = 0;
  void close() { isOpen = false; }
  void open() {
    isOpen = true;
    Q_EMIT opened();
  }
 Q_SIGNALS:
  void opened();
};

struct FakeMessage {
  FakeMessage() = default;
  FakeMessage(quint32 uid, QDateTime date, QString subject, MailAddress from, QStringList flags = {})
      : uid(uid), date(std::move(date)), subject(std::move(subject)), from(std::move(from)), flags(std::move(flags)) {}

  quint32 uid = 0;
  QDateTime date;
  QString subject;
  MailAddress from;
  QStringList flags;
  std::optional<qint64> size = 1000;
  bool attachment = false;  // the body structure shows an attached file (part "2")
  QByteArray raw;           // the whole message, for fetches that take it
};

struct FakeFolder {
  QString path;
  QList<MailboxFlag> flags;
};

struct FakeMailServer {
  QList<FakeFolder> folders{{QStringLiteral("INBOX"), {}}};
  QHash<QString, QList<FakeMessage>> mail;  // by path, in arrival order (sequence numbers)
  QSet<QString> capabilities{QStringLiteral("MOVE"), QStringLiteral("UIDPLUS")};
  QHash<QString, quint32> uidValidity;  // by path; a SELECT reports it (1 when not set)
  bool pop = false;                  // refuses what POP3 refuses
  bool createdFolderListed = true;   // a created folder shows in the next listing
  bool movesTakeEffect = true;       // false: a move is logged and the mail stays where it was
  qint64 fillSecondsApart = 3600;    // spacing of the mail that fill() makes
  // Step name -> failure text: "connect" (a login failure), "select:<path>", "page", "fetch",
  // "store", "move", "delete", "deleteAll", "create", "whole", "part", "search", "append", "peek".
  QHash<QString, QString> failures;
  // Step name -> gate: the names above, and "select" for every SELECT.
  QHash<QString, std::shared_ptr<Gate>> gates;
  FetchedPart part;  // what fetchPart answers
  QStringList log;
  int clientsMade = 0;
  int previewConnects = 0;
  int watchStarts = 0;

  std::shared_ptr<Gate> gate(const QString &step);
  // n messages with UIDs 1..n in `path`, fillSecondsApart apart, the newest (at `newest`) last,
  // subject m<i>, from "Sender <i>" <s<i>@example.org>.
  void fill(const QString &path, int n, const QDateTime &newest);
};

class FakeMailClient : public MailClient {
  Q_OBJECT
 public:
  FakeMailClient(std::shared_ptr<FakeMailServer> server, MailAccount account, ClientOptions options);

  QCoro::Task<void> connectToServer() override;
  QCoro::Task<void> disconnectFromServer() override;
  bool isConnected() const override { return connected_; }
  bool hasCapability(const QString &name) const override;

  QCoro::Task<QList<MailboxPtr>> listMailboxes(QList<MailboxFlag> order) override;
  QCoro::Task<MailboxPtr> createMailbox(QString path) override;
  QCoro::Task<MailboxPtr> select(MailboxPtr mailbox) override;
  MailboxPtr selectedMailbox() const override { return selected_; }

  QCoro::Task<QList<MimeMessagePtr>> fetchPage(int page, int pageSize) override;
  QCoro::Task<QList<MimeMessagePtr>> fetchByUids(QList<quint32> uids) override;
  QCoro::Task<QList<MimeMessagePtr>> fetchWholeIfSmall(QList<quint32> uids) override;
  QCoro::Task<MimeMessagePtr> fetchWhole(MessageMeta message) override;
  QCoro::Task<FetchedPart> fetchPart(MessageMeta message, QString fetchId) override;
  QCoro::Task<QList<quint32>> sortByDateDescending(std::optional<QDate> since) override;
  QCoro::Task<QList<MimeMessagePtr>> search(QString text, int pageSize) override;
  QCoro::Task<void> storeFlags(QList<MessageMeta> messages, QStringList flags, bool add) override;
  QCoro::Task<void> moveMessages(QList<quint32> uids, MailboxPtr target) override;
  QCoro::Task<void> copyMessages(QList<quint32> uids, MailboxPtr target) override;
  QCoro::Task<void> deleteMessages(QList<MessageMeta> messages) override;
  QCoro::Task<void> expunge(QList<quint32> uids) override;
  QCoro::Task<void> deleteAll() override;
  QCoro::Task<void> append(MailboxPtr mailbox, QByteArray raw, QStringList flags) override;

  void startWatch(int minutes) override;
  QCoro::Task<void> stopWatch() override;
  bool isWatching() const override { return watching_; }

  // Adds mail to the selected mailbox and raises the watch's new-mail event for it.
  void announce(const FakeMessage &m);

  // The listed form of a message: envelope fields and, with `structure`, its body structure.
  static MimeMessagePtr listed(const FakeMessage &m, int sequence, bool structure = true);

 private:
  QCoro::Task<void> step(QString name);
  QString selectedPath() const { return selected_ ? selected_->path : QString(); }
  std::shared_ptr<FakeMailServer> server_;
  bool connected_ = false;
  bool watching_ = false;
  bool preview_ = false;
  MailboxPtr selected_;
};

// Joins UIDs as "1,2,3".
QString uidText(const QList<quint32> &uids);

}  // namespace hubfake
