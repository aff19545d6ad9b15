#pragma once
// A scriptable mail client for the hub's tests: one FakeServer holds the mailboxes and the mail
// that every FakeClient made for it sees, logs each call, and can hold calls at a gate.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <memory>

#include "platform/mail/client.h"
#include "platform/mail/mime/mime_message.h"

namespace hubtest {

using namespace platform::mail;

// Calls wait here while it is closed.
class Gate : public QObject {
  Q_OBJECT
 public:
  bool isOpen = true;
  void close() { isOpen = false; }
  void open() {
    isOpen = true;
    Q_EMIT opened();
  }
 Q_SIGNALS:
  void opened();
};

struct FakeMail {
  quint32 uid = 0;
  QDateTime date;
  QString subject;
  MailAddress from;
  QStringList flags;
};

struct FakeBox {
  QString path;
  QList<MailboxFlag> flags;
};

struct FakeServer {
  QList<FakeBox> boxes{{"INBOX", {}}};
  QHash<QString, QList<FakeMail>> mail;  // by path, in arrival order (sequence numbers)
  bool sort = true;
  QString connectError;                 // non-empty: connectToServer throws it (Auth kind)
  QHash<QString, QString> selectError;  // path -> error text
  QString fetchError;
  std::shared_ptr<Gate> connectGate = std::make_shared<Gate>();
  std::shared_ptr<Gate> selectGate = std::make_shared<Gate>();
  QStringList log;
  int clientsMade = 0;
  int watchStarts = 0;

  // Mail with UIDs 1..n, one a day back from `newest`, newest last.
  void fill(const QString &path, int n, const QDateTime &newest);
};

class FakeClient : public MailClient {
  Q_OBJECT
 public:
  FakeClient(std::shared_ptr<FakeServer> server, MailAccount account, ClientOptions options);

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
  QCoro::Task<QList<MimeMessagePtr>> search(QString text, SearchKind kind, int pageSize) override;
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

  // Raises a new-mail event as the watch would, for mail just added to the selected mailbox.
  void announce(const FakeMail &m);
  void drop() { connected_ = false; }

  static MimeMessagePtr toMime(const FakeMail &m, int sequence);

 private:
  QList<FakeMail> selectedMail() const;
  std::shared_ptr<FakeServer> server_;
  bool connected_ = false;
  bool watching_ = false;
  MailboxPtr selected_;
};

}  // namespace hubtest
