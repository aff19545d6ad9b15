// The new-mail watch (RFC 2177 IDLE, else NOOP polling, RFC 3501 6.1.2) over the selected
// mailbox; commands asked for meanwhile end the idle and take their turn.
#include "platform/mail/imap/imap_client.h"

#include <QDebug>

#include "platform/mail/imap/imap_util.h"
#include "platform/mail/net/mail_connection.h"
#include "platform/mail/net/signal_wait.h"

namespace platform::mail {

using imaputil::K;

namespace {
using Clock = std::chrono::steady_clock;
}

// ---- the new-mail watch ----

bool ImapClient::watchActive(quint64 generation) const { return !destroyed() && generation == watchGeneration_; }

// A watch counts as running only while a loop of the current generation is still registered; loops
// of older generations may still be winding down.
bool ImapClient::isWatching() const { return liveLoops_.contains(watchGeneration_); }

void ImapClient::startWatch(int minutes) {
  // The interval is set before the early returns, so a call made while a loop runs changes only
  // later waits: pollOnce and idleOnce read interval_ when each cycle starts. Values below one
  // become one minute.
  interval_ = std::max(1, minutes) * minute_;
  if (destroyed()) return;
  if (isWatching()) return;  // the new interval applies from the next cycle
  // A fresh generation makes any loop left over from an earlier start see watchActive as false, so
  // it finishes.
  const quint64 generation = ++watchGeneration_;
  liveLoops_.insert(generation);
  // The task is not awaited; the loop removes itself from liveLoops_ when it ends.
  watchLoop(generation);  // runs on its own and catches its own failures
}

QCoro::Task<void> ImapClient::stopWatch() {
  ++watchGeneration_;  // every running loop is now of an older generation
  // Only loops that are live at this moment are waited for. The wake signal cuts their current
  // wait short so they notice the new generation.
  const QSet<quint64> targets = liveLoops_;
  Q_EMIT wake();
  for (;;) {
    bool running = false;
    for (quint64 g : targets)
      if (liveLoops_.contains(g)) running = true;
    if (!running || destroyed()) break;
    // Each watchStopped triggers a recheck of the snapshot; the wait also ends if the client is
    // destroyed.
    co_await signalWait(this, &ImapClient::watchStopped);
  }
}

QCoro::Task<void> ImapClient::watchLoop(quint64 generation) {
  try {
    while (watchActive(generation) && isConnected()) {
      // Each cycle first announces messages the server reported beyond those already announced,
      // then idles or polls once. The checks repeat after announcing because announcing suspends.
      co_await announceNew();
      if (!watchActive(generation) || !isConnected()) break;
      if (hasCapability(text("IDLE")))
        co_await idleOnce(generation);
      else
        co_await pollOnce(generation);
    }
  } catch (const std::exception &e) {
    qDebug() << "imap watch ended:" << e.what();
  }
  // Any failure, a MailError included, ends only this loop. Removal and the signal run on every
  // exit, so stopWatch can finish.
  liveLoops_.remove(generation);
  Q_EMIT watchStopped();
}

QCoro::Task<void> ImapClient::announceNew() {
  // Checked before taking a turn so the queue is skipped when nothing is new, and again after,
  // since the mailbox or the counts may change while waiting.
  if (!selected_ || exists_ <= announced_) co_return;
  TurnQueue::Turn turn = co_await turns_.take();
  co_await leaveIdle();
  if (!selected_ || exists_ <= announced_) co_return;
  const MailboxPtr box = selected_;
  // These are sequence numbers: with announced_ at 10 and exists_ at 13, the command is FETCH
  // 11:13.
  const quint32 from = announced_ + 1, to = exists_;
  ImapCommand cmd("FETCH");
  cmd.raw(QByteArray::number(from) + ':' + QByteArray::number(to))
      .raw("(UID FLAGS RFC822.SIZE ENVELOPE BODYSTRUCTURE INTERNALDATE)");
  const QList<MimeMessagePtr> rows = co_await fetchRowsHeld(std::move(cmd), {}, from, to);
  // If the mailbox changed or the client was destroyed during the fetch, the rows are dropped and
  // announced_ stays where it was.
  if (selected_ != box || destroyed()) co_return;
  // exists_ may shrink during the fetch. With to at 13 and exists_ now 12, announced_ becomes 12,
  // and it never goes lower than before.
  announced_ = std::max(announced_, std::min(to, exists_));
  // The turn is released before the signals, so handlers that queue commands do not wait behind
  // this one.
  turn.release();
  for (const MimeMessagePtr &m : rows) Q_EMIT newMessage(m);
}

QCoro::Task<void> ImapClient::pollOnce(quint64 generation) {
  const auto deadline = Clock::now() + interval_;
  for (;;) {
    if (!watchActive(generation) || !isConnected()) co_return;
    const auto now = Clock::now();
    if (now >= deadline) break;
    // duration_cast truncates; the extra millisecond keeps the wait from ending just short of the
    // deadline and looping once more.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                      std::chrono::milliseconds(1);
    co_await signalWait(this, &ImapClient::wake, left);
  }
  // NOOP gives the server a chance to report new messages in untagged replies.
  co_await execute(ImapCommand("NOOP"));
}

QCoro::Task<void> ImapClient::idleOnce(quint64 generation) {
  TurnQueue::Turn turn = co_await turns_.take();
  co_await leaveIdle();
  // Pending new messages go back to the loop, which announces them before idling.
  if (!watchActive(generation) || !isConnected() || exists_ > announced_) co_return;
  const QByteArray tag = nextTag();
  try {
    co_await conn_->write(tag + " IDLE\r\n");
    for (;;) {
      ImapResponse r = co_await readResponse();
      // The continuation means the server is now idling; untagged replies before it are handled as
      // usual.
      if (r.kind == ImapResponse::Kind::Continuation) break;
      if (r.kind == ImapResponse::Kind::Tagged) {
        if (r.tag != tag) throw MailError(K::Protocol, text("unexpected tagged response"));
        if (r.status != "OK") caps_.remove("IDLE");  // listed but refused: poll from now on
        co_return;
      }
      handleUntagged(r);
    }
  } catch (const MailError &) {
    // A failed write or read leaves the session unusable, so it is dropped and the error goes on
    // to watchLoop.
    dropSession();
    throw;
  }
  state_ = State::Idling;
  turn.release();  // commands may queue now: each one wakes us to leave
  const auto deadline = Clock::now() + interval_;
  try {
    for (;;) {
      const bool queued = turns_.busy();
      // DONE is sent once: when the watch stops, a command waits for a turn, new messages arrive,
      // or the interval runs out. LeavingIdle keeps it from being sent twice.
      if (state_ == State::Idling &&
          (!watchActive(generation) || queued || exists_ > announced_ || Clock::now() >= deadline)) {
        state_ = State::LeavingIdle;
        co_await conn_->write("DONE\r\n");
      }
      if (conn_->bufferedBytes() > 0) {
        ImapResponse r = co_await readResponse();
        // Our own tagged reply completes the idle; any other tag is a protocol error.
        if (r.kind == ImapResponse::Kind::Tagged) {
          if (r.tag != tag) throw MailError(K::Protocol, text("unexpected tagged response"));
          break;
        }
        if (r.kind == ImapResponse::Kind::Continuation) throw MailError(K::Protocol, text("unexpected continuation"));
        handleUntagged(r);
        continue;
      }
      checkAlive();
      const auto now = Clock::now();
      const bool doneSent = state_ == State::LeavingIdle;
      // Before DONE the wait runs to the deadline, at least 1 ms. After DONE the server has
      // responseTimeout to answer, and silence then counts as a timeout.
      const auto wait = doneSent ? options_.responseTimeout
                                  : std::max(std::chrono::milliseconds(1),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      const auto fired = co_await signalWait(this, &ImapClient::wake, wait);
      if (!fired && doneSent) throw MailError::timedOut();
    }
  } catch (const MailError &) {
    // On failure the state is reset, the session dropped and idleEnded emitted before the error
    // reaches watchLoop.
    if (idling()) state_ = State::Ready;
    dropSession();
    Q_EMIT idleEnded();
    throw;
  }
  if (idling()) state_ = State::Ready;
  Q_EMIT idleEnded();
}

}  // namespace platform::mail
