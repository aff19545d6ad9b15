/*
 * Hands out turns by ticket: take() draws the next ticket and waits on turnChanged until serving_
 * reaches it and no turn is held. A Turn's release() calls advance(), which frees the hold, moves
 * serving_ on, wakes every waiter to look again, and emits drained once no ticket is outstanding.
 */
#include "platform/mail/net/turn_queue.h"

#include "platform/mail/mail_error.h"
#include "platform/mail/net/signal_wait.h"

namespace platform::mail {

TurnQueue::Turn &TurnQueue::Turn::operator=(Turn &&other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::exchange(other.queue_, nullptr);
  }
  return *this;
}

void TurnQueue::Turn::release() {
  TurnQueue *q = queue_.data();
  queue_ = nullptr;
  if (q) q->advance();
}

QCoro::Task<TurnQueue::Turn> TurnQueue::take() {
  const QPointer<TurnQueue> self(this);
  const quint64 ticket = next_++;
  // requested is emitted only when this caller actually has to wait, not when the turn is free at
  // once.
  if (serving_ != ticket || held_) Q_EMIT requested();
  while (self && (serving_ != ticket || held_)) {
    const bool moved = co_await signalWait(this, &TurnQueue::turnChanged);
    Q_UNUSED(moved);  // woken or not, the loop looks again
  }
  if (!self) throw MailError::connectionClosed();
  held_ = true;
  co_return Turn(this);
}

void TurnQueue::advance() {
  held_ = false;
  ++serving_;
  Q_EMIT turnChanged();
  if (!busy()) Q_EMIT drained();
}

}  // namespace platform::mail
