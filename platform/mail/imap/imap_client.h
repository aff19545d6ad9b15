#pragma once
// An IMAP4rev1 client over one MailConnection. Commands go out one at a time; the new-mail
// watch idles (or polls) between them and is left automatically whenever a command comes.
// Destroy it after disconnectFromServer(): operations still running when it dies are abandoned
// (their callers are never resumed).
// The session (connection, TLS, login, capabilities, turns) is in imap_session.cpp, the
// commands in imap_commands.cpp, the new-mail watch in imap_watch.cpp.
#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QCoro/QCoroTask>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "platform/mail/client.h"
#include "platform/mail/imap/imap_command.h"
#include "platform/mail/imap/imap_decode.h"
#include "platform/mail/imap/imap_parser.h"
#include "platform/mail/net/turn_queue.h"

namespace platform::mail {

class MailConnection;

// The tagged answer of one command and the untagged responses that came with it.
struct ImapResult {
  QByteArray status;  // OK, NO, BAD
  QByteArray code;    // response code of the tagged answer
  QList<ImapValue> codeArgs;
  QString text;       // the server's text
  QList<ImapResponse> untagged;
  bool ok() const { return status == "OK"; }
};

class ImapClient : public MailClient {
  Q_OBJECT
 public:
  ImapClient(MailAccount account, ClientOptions options, QObject *parent = nullptr);
  ~ImapClient() override;

  QCoro::Task<void> connectToServer() override;
  QCoro::Task<void> disconnectFromServer() override;
  bool isConnected() const override;
  bool hasCapability(const QString &name) const override;

  QCoro::Task<QList<MailboxPtr>> listMailboxes(QList<MailboxFlag> order) override;
  QCoro::Task<MailboxPtr> createMailbox(QString path) override;
  QCoro::Task<MailboxPtr> select(MailboxPtr mailbox) override;
  MailboxPtr selectedMailbox() const override { return selected_; }
  QString personalPrefix() const { return personalPrefix_; }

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
  bool isWatching() const override;

  // Any command built with ImapCommand, in turn with the others. `execute` throws
  // MailError(Refused, server text) on NO/BAD; `run` returns them.
  // A sink sees each untagged response as it arrives; those it returns true for are not kept
  // in ImapResult::untagged (large answers are then never held whole).
  using UntaggedSink = std::function<bool(const ImapResponse &)>;
  QCoro::Task<ImapResult> execute(ImapCommand command, UntaggedSink sink = {});
  QCoro::Task<ImapResult> run(ImapCommand command, UntaggedSink sink = {});

  // What a watch "minute" lasts (tests shorten it).
  void setMinuteLength(std::chrono::milliseconds ms) { minute_ = ms; }

 Q_SIGNALS:
  // Internal wake-ups.
  void wake();
  void idleEnded();
  void watchStopped();

 private:
  // The session's one state. Commands run in Ready; Idling and LeavingIdle belong to the watch
  // (IDLE accepted, then DONE sent); Closing is an orderly LOGOUT; Ended follows a BYE or a lost
  // connection; Destroyed: the object is going away, nothing may resume.
  enum class State { Offline, Connecting, Ready, Idling, LeavingIdle, Closing, Ended, Destroyed };
  bool live() const { return state_ == State::Ready || state_ == State::Idling || state_ == State::LeavingIdle; }
  bool idling() const { return state_ == State::Idling || state_ == State::LeavingIdle; }
  bool destroyed() const { return state_ == State::Destroyed; }
  // Leaves a live session for Ended, telling the owner once.
  void endSession();

  QCoro::Task<void> leaveIdle();
  QCoro::Task<ImapResponse> readResponse();
  QCoro::Task<ImapResult> runHeld(ImapCommand command, UntaggedSink sink = {});
  // Sends the pieces (each but the last waits for the server's "+") and reads up to the answer
  // tagged `tag`.
  QCoro::Task<ImapResult> exchange(QByteArray tag, QList<ImapCommand::Piece> pieces, UntaggedSink sink);
  // Reads up to the answer tagged `tag` of a command already sent.
  QCoro::Task<ImapResult> answerTo(QByteArray tag, UntaggedSink sink);
  QByteArray nextTag();
  // Lets the event loop run when this coroutine has worked on buffered data for a while.
  QCoro::Task<void> breathe();
  // One answer to the command tagged `tag` while it runs: its tagged completion goes into
  // *result (true); an untagged one is handled, then given to the sink or kept.
  bool takeResponse(ImapResponse r, const QByteArray &tag, const UntaggedSink &sink, ImapResult *result);
  QCoro::Task<void> refreshCapabilities(ImapResult fromAnswer);
  QCoro::Task<void> login();
  QCoro::Task<void> afterLogin();
  // Only answers for the messages asked for are kept: the UIDs when given, else sequence numbers
  // lo..hi; whatever else the server sends (unsolicited updates, a hostile flood) is dropped.
  // A deque never moves what it holds as it grows (a list of 100,000 records moving them all on
  // one reallocation stalled the event loop for 40 ms).
  QCoro::Task<std::deque<FetchData>> fetchData(ImapCommand command, QSet<quint32> uids, quint32 lo = 0,
                                               quint32 hi = 0);
  // `items` for one message, by UID when it has one, else by its sequence number.
  QCoro::Task<std::deque<FetchData>> fetchOne(MessageMeta message, QByteArray items);
  QCoro::Task<void> watchLoop(quint64 generation);
  QCoro::Task<void> idleOnce(quint64 generation);
  QCoro::Task<void> pollOnce(quint64 generation);
  QCoro::Task<void> announceNew();
  bool watchActive(quint64 generation) const;
  void handleUntagged(const ImapResponse &r);
  void setCapabilities(const QList<ImapValue> &values);
  void dropSession();
  void checkAlive() const;
  QByteArray mailboxArg(const MailboxPtr &m) const;
  MimeMessagePtr toMessage(FetchData &&f) const;
  // fetchData's answers as list rows: those with an envelope, in the order they came.
  QCoro::Task<QList<MimeMessagePtr>> fetchRows(ImapCommand command, QSet<quint32> uids, quint32 lo = 0,
                                               quint32 hi = 0);
  // The same inside a turn the caller holds: a range of sequence numbers must be read from
  // EXISTS there, since a command that ran before may have expunged some.
  QCoro::Task<QList<MimeMessagePtr>> fetchRowsHeld(ImapCommand command, QSet<quint32> uids, quint32 lo = 0,
                                                   quint32 hi = 0);

  std::unique_ptr<MailConnection> conn_;
  ImapResponseParser parser_{ImapResponseParser::Limits(), false};  // FETCH data read from its flat nodes
  QSet<QByteArray> caps_;
  State state_ = State::Offline;
  quint64 tagCounter_ = 0;
  TurnQueue turns_;  // one command on the wire at a time
  MailboxPtr selected_;
  quint32 exists_ = 0;     // EXISTS of the selected mailbox, as the server last said
  quint32 announced_ = 0;  // messages up to here are known (listed or announced)
  QString personalPrefix_;
  // The watch: loops of older generations end at their next check; stopWatch starts a new
  // generation without a loop.
  quint64 watchGeneration_ = 0;
  QSet<quint64> liveLoops_;
  static constexpr std::chrono::milliseconds kBreathEvery{4};
  std::chrono::steady_clock::time_point lastBreath_;
  std::chrono::milliseconds interval_{60000};
  std::chrono::milliseconds minute_{60000};
};

}  // namespace platform::mail
