#pragma once
// Turns in the order they were asked for: one holder at a time, the others wait their turn.
//   const TurnQueue::Turn turn = co_await queue.take();   // released when `turn` goes
// The wait is the safe signal wait: a queue that is destroyed never resumes its waiters. A task
// dropped while it waits still takes its turn when it comes and gives it back at once. Waiters
// are resumed from the event loop, never inside the release of the turn before theirs.
#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>

namespace platform::mail {

class TurnQueue : public QObject {
  Q_OBJECT
 public:
  class Turn {
   public:
    Turn() = default;
    Turn(Turn &&other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Turn &operator=(Turn &&other) noexcept;
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    ~Turn() { release(); }
    // Gives the turn to the next waiter now; nothing when not held.
    void release();
    bool held() const { return !queue_.isNull(); }

   private:
    friend class TurnQueue;
    explicit Turn(TurnQueue *queue) : queue_(queue) {}
    QPointer<TurnQueue> queue_;
  };

  explicit TurnQueue(QObject *parent = nullptr) : QObject(parent) {}

  // Completes when every turn asked for earlier has been released.
  QCoro::Task<Turn> take();
  // A turn is held or awaited.
  bool busy() const { return serving_ != next_; }
  // Someone waits behind the current holder (or for a turn nobody holds yet).
  bool waiting() const { return next_ - serving_ > (held_ ? 1u : 0u); }

 Q_SIGNALS:
  void requested();    // a caller started waiting for a turn
  // The last turn was given back and nobody waits: the queue is idle. A turn taken from here is
  // held at once.
  void drained();
  void turnChanged();  // internal: the turn moved on

 private:
  void advance();

  quint64 next_ = 0;     // the ticket the next caller gets
  quint64 serving_ = 0;  // the ticket whose turn it is
  bool held_ = false;
};

}  // namespace platform::mail
