// The reader's header and attachments row at a real size: the date in local time as in the
// list, a long subject kept to three lines, many attachments wrapped so that each name and
// "save all" stay readable. The web view is a recording stand-in.
#include "app/settings.h"
#include "app/ui/message_rows.h"
#include "app/ui/reader.h"
#include "app/ui/shell_state.h"
#include "app/ui/theme.h"
#include "tests/ui/reader/reader_fakes.h"

#include <QScrollArea>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <ctime>

using namespace velun;
using namespace velun::ui;
using namespace readerfakes;

namespace {

QByteArray plainMail(const QByteArray &subject, const QByteArray &date = "Thu, 05 Mar 2026 09:07:00 +0000") {
  return "From: Alice Martin <alice@example.net>\r\nTo: Test <test@example.org>\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBonjour\r\n";
}

QList<Attached> files(int n) {
  QList<Attached> out;
  for (int i = 1; i <= n; ++i)
    out << Attached{"Facture-2026-03-" + QByteArray::number(i).rightJustified(2, '0') + ".pdf", "application/pdf",
                    QByteArray(3000 * i, 'x')};
  return out;
}

// A widget's rectangle in the coordinates of `in`.
QRect rectIn(const QWidget *w, const QWidget *in) { return QRect(w->mapTo(in, QPoint()), w->size()); }

}  // namespace

class TstReaderHeader : public QObject {
  Q_OBJECT

  FakeWebViews webViews_;
  FakeUrlOpener urls_;
  FakeFileDialogs files_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<ShellState> state_;
  Reader *reader_ = nullptr;

  bool show(const QByteArray &raw) {
    state_->openMsg(loadedMsg(raw));
    reader_->sync();
    return QTest::qWaitFor([&] { return reader_->msg() && !reader_->loading(); });
  }
  QLabel *subjectLabel() const { return reader_->findChild<QLabel *>(QStringLiteral("subject")); }

 private Q_SLOTS:
  void initTestCase() { registerFonts(); }

  void init() {
    Settings::resetForTesting();
    Settings::instance().update({.lang = QStringLiteral("fr"), .dark = true, .markRead = false});
    window_ = std::make_unique<QWidget>();
    window_->resize(660, 760);
    state_ = std::make_unique<ShellState>(MailHub::instance(), AccountStore::instance());
    state_->setHost(window_.get(), window_.get());
    reader_ = new Reader(*state_, ReaderPlugins{&webViews_, &urls_, &files_}, window_.get());
    reader_->setGeometry(0, 0, 660, 760);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }
  void cleanup() {
    window_.reset();
    state_.reset();
  }

  // The list shows local time; so does the reader, whatever zone the sender wrote.
  void dateIsLocalTimeAsInTheList_data() {
    QTest::addColumn<QByteArray>("date");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("row");
    QTest::newRow("utc in winter") << QByteArray("Thu, 05 Mar 2026 15:44:00 +0000") << "5 mars 2026, 16:44" << "16:44";
    QTest::newRow("utc in summer") << QByteArray("Sun, 05 Jul 2026 15:44:00 +0000") << "5 juillet 2026, 17:44" << "17:44";
    QTest::newRow("new york evening, next day here") << QByteArray("Thu, 05 Mar 2026 20:30:00 -0500")
                                                     << "6 mars 2026, 02:30" << "02:30";
    QTest::newRow("same zone") << QByteArray("Thu, 05 Mar 2026 09:07:00 +0100") << "5 mars 2026, 09:07" << "09:07";
  }
  void dateIsLocalTimeAsInTheList() {
    QFETCH(QByteArray, date);
    QFETCH(QString, shown);
    QFETCH(QString, row);
    QVERIFY(show(plainMail("Rendez-vous", date)));
    QCOMPARE(reader_->findChild<QLabel *>(QStringLiteral("date"))->text(), shown);
    // The row of the same message, read on its day.
    const QDateTime when = reader_->msg()->date();
    QCOMPARE(shortDate(when, when.toLocalTime()), row);
  }

  // At most three lines, the last cut; the whole subject in the tooltip; still selectable.
  void longSubjectTakesAtMostThreeLines_data() {
    QTest::addColumn<QString>("subject");
    QByteArray words;
    while (words.size() < 1100) words += "Relance concernant le dossier de facturation du trimestre ";
    QTest::newRow("1,100 characters of words") << QString::fromLatin1(words.left(1100));
    QTest::newRow("one long address") << QStringLiteral("https://example.com/") + QString(1100, QLatin1Char('a'));
  }
  void longSubjectTakesAtMostThreeLines() {
    QFETCH(QString, subject);
    QVERIFY(show(plainMail(subject.toLatin1())));
    QLabel *label = subjectLabel();
    const int line = label->fontMetrics().lineSpacing();
    QTRY_VERIFY(label->height() <= 3 * line + 4);
    QCOMPARE(label->text().count(QLatin1Char('\n')), 2);
    QVERIFY(label->text().endsWith(QStringLiteral("…")));
    QCOMPARE(label->toolTip(), Qt::convertFromPlainText(subject));
    QVERIFY(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Each line fits the width it has.
    for (const QString &l : label->text().split(QLatin1Char('\n')))
      QVERIFY2(label->fontMetrics().horizontalAdvance(l) <= label->width(), qPrintable(l));
    QVERIFY(reader_->findChild<QWidget *>(QStringLiteral("pageArea"))->height() > 300);
  }

  void shortSubjectIsShownWhole_data() {
    QTest::addColumn<QString>("subject");
    QTest::addColumn<int>("lines");
    QTest::newRow("one line") << QStringLiteral("Café demain ?") << 1;
    QTest::newRow("two lines") << QStringLiteral("Relance concernant le dossier de facturation du trimestre et les "
                                                 "pièces encore attendues")
                               << 2;
  }
  void shortSubjectIsShownWhole() {
    QFETCH(QString, subject);
    QFETCH(int, lines);
    QVERIFY(show(plainMail(subject.toUtf8())));
    QLabel *label = subjectLabel();
    QCOMPARE(label->text().split(QLatin1Char('\n')).join(QLatin1Char(' ')), subject);
    QCOMPARE(label->text().count(QLatin1Char('\n')) + 1, lines);
    QCOMPARE(label->toolTip(), QString());
    QTRY_VERIFY(label->height() < (lines + 1) * label->fontMetrics().lineSpacing());
  }

  // Every chip keeps its whole label and "save all" its text, always in sight; many
  // attachments scroll within three rows instead of taking the page's room.
  void attachmentsWrapAndStayReadable_data() {
    QTest::addColumn<int>("count");
    QTest::newRow("ten") << 10;
    QTest::newRow("forty") << 40;
  }
  void attachmentsWrapAndStayReadable() {
    QFETCH(int, count);
    QVERIFY(show(mailWith("Factures", files(count))));
    auto *chipsArea = reader_->findChild<QScrollArea *>(QStringLiteral("attachmentChips"));
    QVERIFY(chipsArea && chipsArea->isVisible());
    const QList<QPushButton *> chips = chipsArea->findChildren<QPushButton *>(QStringLiteral("attachmentOpen"));
    QCOMPARE(chips.size(), count);
    QVERIFY(chips.first()->text().startsWith(QStringLiteral("Facture-2026-03-01.pdf")));
    QWidget *viewport = chipsArea->viewport();
    for (QPushButton *b : chips) {
      QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(b->text()));
      const QRect r = rectIn(b, viewport);
      QVERIFY2(r.left() >= 0 && r.right() < viewport->width(), qPrintable(b->text()));
    }
    QPushButton *all = reader_->findChild<QPushButton *>(QStringLiteral("saveAll"));
    QVERIFY(all && all->isVisible());
    QCOMPARE(all->text(), QStringLiteral("Tout enregistrer"));
    QVERIFY(all->width() >= all->sizeHint().width());
    QVERIFY(reader_->rect().contains(rectIn(all, reader_)));
    // Within three rows; what is below them scrolls into view.
    const int chipHeight = chips.first()->parentWidget()->height();
    QVERIFY(chipsArea->height() <= 3 * chipHeight + 2 * 6 + 2);
    QVERIFY(chipsArea->height() >= 2 * chipHeight);
    QVERIFY(chipsArea->verticalScrollBar()->maximum() > 0);
    chipsArea->verticalScrollBar()->setValue(chipsArea->verticalScrollBar()->maximum());
    QTRY_VERIFY(viewport->rect().contains(rectIn(chips.last(), viewport)));
    QVERIFY(reader_->findChild<QWidget *>(QStringLiteral("pageArea"))->height() > 300);
  }

  // Two attachments take one row, nothing scrolls, and "save all" lines up with them.
  void fewAttachmentsTakeOneRow() {
    QVERIFY(show(mailWith("Factures", {{"a.pdf", "application/pdf", "a"}, {"b.pdf", "application/pdf", "b"}})));
    auto *chipsArea = reader_->findChild<QScrollArea *>(QStringLiteral("attachmentChips"));
    const QWidget *chip = chipsArea->findChild<QPushButton *>(QStringLiteral("attachmentOpen"))->parentWidget();
    QCOMPARE(chipsArea->height(), chip->height());
    QCOMPARE(chipsArea->verticalScrollBar()->maximum(), 0);
    const QWidget *all = reader_->findChild<QPushButton *>(QStringLiteral("saveAll"));
    QCOMPARE(rectIn(all, reader_).center().y(), rectIn(chip, reader_).center().y());
  }

  // The row follows a change of language while the message stays open.
  void attachmentsFollowTheLanguage() {
    QVERIFY(show(mailWith("Factures", files(2))));
    Settings::instance().update({.lang = QStringLiteral("en")});
    reader_->sync();
    QCOMPARE(reader_->findChild<QPushButton *>(QStringLiteral("saveAll"))->text(), QStringLiteral("Save all"));
    // The former chips go at the next turn of the loop.
    QTRY_COMPARE(reader_->findChild<QWidget *>(QStringLiteral("attachmentSave"))->toolTip(),
                 Qt::convertFromPlainText(QStringLiteral("Save as…")));
  }

  // A name longer than a chip can show is cut in the middle, keeping its extension.
  void longAttachmentNameKeepsItsExtension() {
    const QByteArray name = QByteArray(200, 'r') + ".pdf";
    QVERIFY(show(mailWith("Rapport", {{name, "application/pdf", "x"}})));
    auto *chip = reader_->findChild<QPushButton *>(QStringLiteral("attachmentOpen"));
    QVERIFY(chip->text().contains(QStringLiteral("…")));
    QVERIFY(chip->text().endsWith(QStringLiteral(".pdf  ·  1 o")));
    QVERIFY(chip->width() < reader_->width());
    QCOMPARE(chip->toolTip(), Qt::convertFromPlainText(QString::fromLatin1(name)));
  }
};

int main(int argc, char **argv) {
  // A zone an hour ahead of UTC in winter, two in summer: dates written in UTC must move.
  qputenv("TZ", "Europe/Paris");
  ::tzset();
  QApplication app(argc, argv);
  TstReaderHeader test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_reader_header.moc"
