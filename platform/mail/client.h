#pragma once
// What the hub asks of a mail protocol client, whatever the protocol. IMAP implements all of
// it; a protocol that cannot do an operation throws MailError(Kind::Unsupported, text).
#include <QByteArray>
#include <QDate>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

#include "platform/mail/mail_error.h"
#include "platform/mail/records.h"

namespace platform::mail {

class MimeMessage;
using MimeMessagePtr = std::shared_ptr<MimeMessage>;

// One MIME part as the server sent it: its header block and its body, still transfer-encoded.
// header + body together form a MIME entity.
struct FetchedPart {
  QString fetchId;
  QByteArray header;
  QByteArray body;
};

class MailClient : public QObject {
  Q_OBJECT
 public:
  MailClient(MailAccount account, ClientOptions options, QObject *parent = nullptr);
  ~MailClient() override;

  const MailAccount &account() const { return account_; }
  const ClientOptions &options() const { return options_; }

  // Session.
  virtual QCoro::Task<void> connectToServer() = 0;      // bounded by options().connectTimeout
  virtual QCoro::Task<void> disconnectFromServer() = 0;  // LOGOUT/QUIT, then close; never throws
  virtual bool isConnected() const = 0;                 // true only while the session is alive
  virtual bool hasCapability(const QString &name) const = 0;  // case-insensitive, "SORT", "MOVE"

  // Mailboxes. The list: for each flag of `order` the first mailbox carrying it, then the rest by
  // decoded path. The records are shared: flags added to them later are seen by mailboxWithFlag.
  virtual QCoro::Task<QList<MailboxPtr>> listMailboxes(QList<MailboxFlag> order) = 0;
  QList<MailboxPtr> mailboxes() const { return mailboxes_; }
  MailboxPtr mailboxWithFlag(MailboxFlag flag) const;
  virtual QCoro::Task<MailboxPtr> createMailbox(QString path) = 0;  // whole path, subscribed
  virtual QCoro::Task<MailboxPtr> select(MailboxPtr mailbox) = 0;   // the record, count updated
  virtual MailboxPtr selectedMailbox() const = 0;

  // Fetching, in the selected mailbox. Answers in server order.
  // Page p (from 1) of pageSize by sequence number, newest page first.
  virtual QCoro::Task<QList<MimeMessagePtr>> fetchPage(int page, int pageSize) = 0;
  // Envelope, flags, size, internal date and body structure.
  virtual QCoro::Task<QList<MimeMessagePtr>> fetchByUids(QList<quint32> uids) = 0;
  // Envelope-level for all, whole contents (never setting \Seen) for those below options().downloadLimit.
  virtual QCoro::Task<QList<MimeMessagePtr>> fetchWholeIfSmall(QList<quint32> uids) = 0;
  // The whole message without setting \Seen; by UID, else by sequence number. Throws when absent.
  virtual QCoro::Task<MimeMessagePtr> fetchWhole(MessageMeta message) = 0;
  virtual QCoro::Task<FetchedPart> fetchPart(MessageMeta message, QString fetchId) = 0;

  // UIDs newest first as the server sorts them; since = nullopt sorts ALL.
  virtual QCoro::Task<QList<quint32>> sortByDateDescending(std::optional<QDate> since) = 0;
  // The first pageSize messages holding the text in their headers or body, envelope-level.
  virtual QCoro::Task<QList<MimeMessagePtr>> search(QString text, int pageSize) = 0;

  // Flags: by UID when every message has one, else by sequence number.
  virtual QCoro::Task<void> storeFlags(QList<MessageMeta> messages, QStringList flags, bool add) = 0;
  QCoro::Task<void> markSeen(QList<MessageMeta> messages, bool seen);
  QCoro::Task<void> markFlagged(QList<MessageMeta> messages, bool flagged);
  QCoro::Task<void> markAnswered(QList<MessageMeta> messages);

  virtual QCoro::Task<void> moveMessages(QList<quint32> uids, MailboxPtr target) = 0;
  virtual QCoro::Task<void> copyMessages(QList<quint32> uids, MailboxPtr target) = 0;
  // Marks deleted (silently) and expunges exactly these where the server allows it.
  virtual QCoro::Task<void> deleteMessages(QList<MessageMeta> messages) = 0;
  virtual QCoro::Task<void> expunge(QList<quint32> uids) = 0;  // UID EXPUNGE, else EXPUNGE
  virtual QCoro::Task<void> deleteAll() = 0;                    // every message of the selected mailbox
  virtual QCoro::Task<void> append(MailboxPtr mailbox, QByteArray raw, QStringList flags) = 0;
  // Appends to the mailbox flagged drafts with \Draft \Seen; throws when none is.
  QCoro::Task<void> saveDraft(QByteArray raw);

  // New-mail watch over the selected mailbox: newMessage per arrival.
  virtual void startWatch(int minutes) = 0;
  virtual QCoro::Task<void> stopWatch() = 0;
  void restartWatch(int minutes) { startWatch(minutes); }
  virtual bool isWatching() const = 0;

 Q_SIGNALS:
  void newMessage(platform::mail::MimeMessagePtr message);
  void connectionLost();
  // A client that opens sessions of its own (POP3 polls) reached the server again after a loss.
  void connectionRestored();

 protected:
  MailAccount account_;
  ClientOptions options_;
  QList<MailboxPtr> mailboxes_;
};

}  // namespace platform::mail
