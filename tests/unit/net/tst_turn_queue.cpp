#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <memory>

#include "platform/mail/net/signal_wait.h"
#include "platform/mail/net/turn_queue.h"
#include "tests/unit/net/task_wait.h"

using namespace platform::mail;

namespace {

// Takes a turn, notes `name` in `log`, holds the turn for `yields` event-loop rounds.
QCoro::Task<void> worker(TurnQueue *queue, QStringList *log, QString name, int yields) {
  TurnQueue::Turn turn = co_await queue->take();
  log->append(name + QStringLiteral("+"));
  for (int i = 0; i < yields; ++i) {
    QTimer timer;  // a real suspension, so that others could cut in if the queue let them
    timer.setSingleShot(true);
    timer.start(1);
    const bool fired = co_await signalWait(&timer, &QTimer::timeout, std::chrono::milliseconds(1000));
    Q_UNUSED(fired);
  }
  log->append(name + QStringLiteral("-"));
}

QCoro::Task<void> holdMoved(TurnQueue *queue, QStringList *log) {
  TurnQueue::Turn first = co_await queue->take();
  TurnQueue::Turn moved = std::move(first);
  log->append(QStringLiteral("moved %1 %2").arg(first.held()).arg(moved.held()));
  moved.release();
  moved.release();  // twice is harmless
  log->append(QStringLiteral("released %1").arg(moved.held()));
}

}  // namespace

class TestTurnQueue : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void turnsInOrderOfAsking() {
    TurnQueue queue;
    QStringList log;
    bool done[3] = {false, false, false};
    std::exception_ptr errors[3];
    tasktest::settleVoid(worker(&queue, &log, QStringLiteral("a"), 3), &errors[0], &done[0]);
    tasktest::settleVoid(worker(&queue, &log, QStringLiteral("b"), 1), &errors[1], &done[1]);
    tasktest::settleVoid(worker(&queue, &log, QStringLiteral("c"), 2), &errors[2], &done[2]);
    QVERIFY(queue.busy());
    QVERIFY(queue.waiting());
    tasktest::spin(done[2], 5000);
    QCOMPARE(log, (QStringList{"a+", "a-", "b+", "b-", "c+", "c-"}));
    QVERIFY(!queue.busy());
    QVERIFY(!queue.waiting());
  }

  void movedTurnReleasesOnce() {
    TurnQueue queue;
    QStringList log;
    tasktest::await(holdMoved(&queue, &log));
    tasktest::await(worker(&queue, &log, QStringLiteral("next"), 0));
    QCOMPARE(log, (QStringList{"moved 0 1", "released 0", "next+", "next-"}));
  }

  // A waiter whose task is dropped before its turn does not stall the ones behind it.
  void abandonedWaiterGivesItsPlaceUp() {
    TurnQueue queue;
    QStringList log;
    auto holder = std::make_unique<QCoro::Task<TurnQueue::Turn>>(queue.take());
    bool doneFirst = false;
    std::optional<TurnQueue::Turn> first;
    std::exception_ptr error;
    tasktest::settle(std::move(*holder), &first, &error, &doneFirst);
    QVERIFY(doneFirst);
    {
      QCoro::Task<TurnQueue::Turn> abandoned = queue.take();  // waits behind `first`, then is dropped
      Q_UNUSED(abandoned);
    }
    bool done = false;
    std::exception_ptr e2;
    tasktest::settleVoid(worker(&queue, &log, QStringLiteral("last"), 0), &e2, &done);
    first.reset();
    tasktest::spin(done, 5000);
    QCOMPARE(log, (QStringList{"last+", "last-"}));
    QVERIFY(!queue.busy());
  }

  // It says that it ran dry once the last turn is back, not between turns; a turn taken then is
  // held at once.
  void drainedAfterTheLastTurn() {
    TurnQueue queue;
    QStringList log;
    bool done[3] = {false, false, false};
    std::exception_ptr errors[3];
    bool lateStarted = false;
    QObject::connect(&queue, &TurnQueue::drained, &queue, [&] {
      log.append(QStringLiteral("drained"));
      if (lateStarted) return;
      lateStarted = true;
      tasktest::settleVoid(worker(&queue, &log, QStringLiteral("late"), 1), &errors[2], &done[2]);
      log.append(QStringLiteral("slot end"));
    });
    tasktest::settleVoid(worker(&queue, &log, QStringLiteral("a"), 1), &errors[0], &done[0]);
    tasktest::settleVoid(worker(&queue, &log, QStringLiteral("b"), 1), &errors[1], &done[1]);
    tasktest::spin(done[2], 5000);
    QCOMPARE(log, (QStringList{"a+", "a-", "b+", "b-", "drained", "late+", "slot end", "late-", "drained"}));
    QVERIFY(!queue.busy());
  }
};

QTEST_GUILESS_MAIN(TestTurnQueue)
#include "tst_turn_queue.moc"
