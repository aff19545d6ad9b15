// Work started and not awaited: it runs to its end after the caller has moved on, and a failure
// that escapes it reaches the log under its topic, whether it came at once or after a wait.
#include <QPointer>
#include <QTest>
#include <QCoro/QCoroTask>
#include <memory>
#include <stdexcept>

#include "platform/mail/net/run_detached.h"
#include "platform/mail/net/signal_wait.h"

using namespace std::chrono_literals;

namespace {

class Gate : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void open();
};

enum class Ending { Returns, ThrowsAtOnce, ThrowsAfterWait, ThrowsOther };

struct Progress {
  bool ended = false;     // the last step ran
  bool finished = false;  // it returned
};

QCoro::Task<int> work(QPointer<Gate> gate, Ending ending, std::shared_ptr<Progress> progress) {
  if (ending == Ending::ThrowsAtOnce) {
    progress->ended = true;
    throw std::runtime_error("no such folder");
  }
  const bool opened = co_await platform::mail::signalWait(gate.data(), &Gate::open, -1ms);
  progress->ended = true;
  if (ending == Ending::ThrowsAfterWait) throw std::runtime_error("connection reset");
  if (ending == Ending::ThrowsOther) throw 42;
  progress->finished = opened;
  co_return 7;
}

}  // namespace

Q_DECLARE_METATYPE(Ending)

class TstRunDetached : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void endings_data() {
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<QString>("logged");  // "" = nothing
    QTest::newRow("returns") << Ending::Returns << QString();
    QTest::newRow("throws at once") << Ending::ThrowsAtOnce << QStringLiteral("VELUN MAIL réponse : no such folder");
    QTest::newRow("throws after a wait") << Ending::ThrowsAfterWait
                                         << QStringLiteral("VELUN MAIL réponse : connection reset");
    QTest::newRow("throws a non-exception") << Ending::ThrowsOther
                                            << QStringLiteral("VELUN MAIL réponse : unknown failure");
  }
  void endings() {
    QFETCH(Ending, ending);
    QFETCH(QString, logged);
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    if (!logged.isEmpty()) QTest::ignoreMessage(QtWarningMsg, logged.toUtf8().constData());
    Gate gate;
    auto progress = std::make_shared<Progress>();
    platform::mail::runDetached(work(&gate, ending, progress), "réponse");
    // Nothing holds the task any more; opening the gate lets it go on.
    Q_EMIT gate.open();
    QTRY_VERIFY(progress->ended);
    QCOMPARE(progress->finished, ending == Ending::Returns);
  }
};

QTEST_GUILESS_MAIN(TstRunDetached)
#include "tst_run_detached.moc"
