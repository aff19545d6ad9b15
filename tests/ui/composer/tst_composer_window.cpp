// The composer without mail servers: how it opens, the mode switch, attachments, the account
// choice, the recipient and attachment checks, scheduling and closing.
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QToolButton>

#include "app/mail/scheduler.h"
#include "app/ui/composer/attachment_chips.h"
#include "app/ui/composer/composer_send.h"
#include "platform/richtext/rich_text_controller.h"
#include "tests/ui/composer/composer_fixture.h"

using namespace composertest;
namespace rt = platform::richtext;

namespace {

// How long a sleep of the system clock took, in ms; -1 while it runs.
QCoro::Task<void> timedSleep(std::chrono::milliseconds delay, qint64 *took) {
  QElapsedTimer t;
  t.start();
  // The system clock, not the fixture's manual one, so real time passes; *took is written only
  // after the sleep resumes, which leaves -1 until then.
  co_await Clock::system().sleep(delay);
  *took = t.elapsed();
}

}  // namespace

// Composer tests that need no mail server, run with undoSend 5 and HTML composing on unless a test
// changes the setting.
class TstComposerWindow : public QObject {
  Q_OBJECT

  Fixture f_;
  AccountPtr account_;
  // Files made by file() live here and go away with the test object.
  QTemporaryDir files_;

  // Writes size bytes of 'x', since chip labels and size texts depend on the byte count; returns
  // an empty string if the file cannot be created.
  QString file(const QString &name, qint64 size) {
    const QString path = files_.filePath(name);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return {};
    out.write(QByteArray(size, 'x'));
    return path;
  }
  // Finds a button by object name and clicks it; the name goes into the failure message when it is
  // missing.
  static void click(QWidget *w, const QString &name) {
    auto *b = w->findChild<QAbstractButton *>(name);
    QVERIFY2(b, qPrintable(name));
    b->click();
  }

 private Q_SLOTS:
  void init() {
    hubfake::resetMailState();
    // HTML composing on makes a new composer start in rich mode.
    Settings::instance().update({.lang = QStringLiteral("en"), .undoSend = 5, .composeHtml = true});
    account_ = Fixture::addAccount(QStringLiteral("test@example.org"), QStringLiteral("Test"), false);
    QVERIFY(account_);
    f_.setUp();
  }
  void cleanup() {
    f_.tearDown();
    hubfake::resetMailState();
  }

  void forwardSubject_data() {
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("opened");
    // Rows already marked as a forward (Fwd, FWD, TR) keep their subject; a word that only starts
    // with "Tr" and a "Re:" subject are not forward marks, so "Fwd: " is added in front.
    QTest::newRow("Fwd") << "Fwd: Plans" << "Fwd: Plans";
    QTest::newRow("FWD upper") << "FWD plans" << "FWD plans";
    QTest::newRow("TR") << "TR: Plans" << "TR: Plans";
    QTest::newRow("word with tr") << "Trip to Lyon" << "Trip to Lyon";
    QTest::newRow("reply") << "Re: Plans" << "Fwd: Re: Plans";
    QTest::newRow("other") << "Plans" << "Fwd: Plans";
  }
  void forwardSubject() {
    QFETCH(QString, subject);
    QFETCH(QString, opened);
    // A forward starts with no recipient and keeps the signature, unlike a reply.
    ComposerWindow *c = f_.open({.replyTo = message(account_, mail(subject.toUtf8())), .forward = true});
    QVERIFY(c);
    QCOMPARE(c->subjectEdit()->text(), opened);
    QVERIFY(c->toEdit()->text().isEmpty());
    QVERIFY(c->withSignature());
    QCOMPARE(c->findChild<ElidedLabel *>(QStringLiteral("composerTitle"))->text(), QStringLiteral("Forward"));
  }

  // The account answers without its signature; a new message and a forward still take it.
  void replySignatureRule() {
    const MsgPtr m = message(account_, mail("Plans", "Cc: dan@example.net\r\n"));
    ComposerWindow *reply = f_.open({.replyTo = m, .replyAll = true});
    QVERIFY(reply);
    QVERIFY(!reply->withSignature());
    QVERIFY(!reply->findChild<QCheckBox *>(QStringLiteral("composerSignature"))->isChecked());
    // Reply all puts the sender first in To, then the other recipients, and moves the Cc address
    // to Cc.
    QCOMPARE(reply->toEdit()->text(), QStringLiteral("Bob <bob@example.net>, carol@example.net"));
    QVERIFY(reply->showCc());
    QVERIFY(reply->ccEdit()->text().contains(QStringLiteral("dan@example.net")));
    QCOMPARE(reply->subjectEdit()->text(), QStringLiteral("Re: Plans"));
    QCOMPARE(reply->findChild<ElidedLabel *>(QStringLiteral("composerTitle"))->text(), QStringLiteral("Reply"));
    ComposerWindow *fresh = f_.open({});
    QVERIFY(fresh);
    QVERIFY(fresh->withSignature());
    QVERIFY(!fresh->showCc());
  }

  void mailtoFillsTheFields() {
    // %40 decodes to "@" and %20 to a space; in the body "+" becomes a space while %2B stays a
    // plus; bcc from the link is not taken.
    ComposerWindow *c = f_.open(
        {.mailto = QStringLiteral("mailto:ann%40example.org?subject=Hello%20there&body=Line+one%0ALine%2Btwo&cc=bob@example.net&bcc=x@example.net")});
    QVERIFY(c);
    QCOMPARE(c->toEdit()->text(), QStringLiteral("ann@example.org"));
    QCOMPARE(c->subjectEdit()->text(), QStringLiteral("Hello there"));
    QCOMPARE(c->bodyEdit()->toPlainText(), QStringLiteral("Line one\nLine+two"));
    // The rich editor's text ends with the document's own trailing newline.
    QCOMPARE(c->editor()->plainText(), QStringLiteral("Line one\nLine+two\n"));
    QVERIFY(c->showCc());
    QCOMPARE(c->ccEdit()->text(), QStringLiteral("bob@example.net"));
    QVERIFY(c->bccEdit()->text().isEmpty());
    // Cc came from the link, so the Cc row shows without a click.
    QVERIFY(c->findChild<QWidget *>(QStringLiteral("composerCc"))->isVisibleTo(c));
  }

  void reopenedDraftKeepsItsOwn() {
    const AccountPtr other = Fixture::addAccount(QStringLiteral("other@example.org"));
    composer::Draft d;
    d.accountId = other->id;
    d.to = QStringLiteral("ann@example.org");
    d.bcc = QStringLiteral("hidden@example.org");
    d.subject = QStringLiteral("Kept");
    d.text = QStringLiteral("plain body");
    d.html = false;
    d.withSignature = false;
    d.attachments = {file(QStringLiteral("a.txt"), 3)};
    d.delta = rt::deltaFromPlainText(QStringLiteral("rich body"));
    // A draft takes precedence over the mailto link and the quick text; the fields below come from
    // the draft alone.
    ComposerWindow *c = f_.open({.mailto = QStringLiteral("mailto:x@example.org?subject=No"),
                                 .quickText = QStringLiteral("ignored"), .draft = d});
    QVERIFY(c);
    QCOMPARE(c->from(), other);
    QVERIFY(!c->html());
    QVERIFY(c->showCc());
    QCOMPARE(c->toEdit()->text(), d.to);
    QCOMPARE(c->subjectEdit()->text(), d.subject);
    QCOMPARE(c->bodyEdit()->toPlainText(), d.text);
    QCOMPARE(c->attachments(), d.attachments);
    QVERIFY(!c->withSignature());
    // The rich body comes from the draft's delta even though the draft reopens in plain mode, so
    // both bodies survive.
    QCOMPARE(c->editor()->document(), d.delta);
    QCOMPARE(c->findChild<QComboBox *>(QStringLiteral("composerFrom"))->currentData().toString(), other->id);
  }

  void switchDropsFormatting() {
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    QVERIFY(c->html());
    rt::Delta bold;
    rt::TextFormat strong;
    strong.bold = true;
    // A bold run followed by trailing spaces and two empty lines.
    bold << rt::DeltaOp::textOp(QStringLiteral("Bold"), strong) << rt::DeltaOp::textOp(QStringLiteral(" words  \n\n"));
    rt::writeDocument(*c->editor()->textDocument(), bold);
    click(c, QStringLiteral("composerSegHtml"));  // already current: nothing happens
    QCOMPARE(c->editor()->document(), bold);
    click(c, QStringLiteral("composerSegPlain"));
    QVERIFY(!c->html());
    // Plain mode drops the bold and the trailing spaces and empty lines.
    QCOMPARE(c->bodyEdit()->toPlainText(), QStringLiteral("Bold words"));
    QVERIFY(c->bodyEdit()->isVisibleTo(c));
    click(c, QStringLiteral("composerSegHtml"));
    QVERIFY(c->html());
    // Back in rich mode the text returns without the bold.
    QCOMPARE(c->editor()->document(), rt::deltaFromPlainText(QStringLiteral("Bold words")));
  }

  void dropsMakeChips() {
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    QVERIFY(f_.drop.handlers.dropped);
    const QString a = file(QStringLiteral("a.txt"), 10), b = file(QStringLiteral("b.txt"), 2048);
    // Entering a drag shows the shade; the drop clears it.
    f_.drop.handlers.entered();
    QVERIFY(c->dragging());
    QVERIFY(c->findChild<QWidget *>(QStringLiteral("composerDropShade"))->isVisible());
    f_.drop.handlers.dropped({a, b});
    QVERIFY(!c->dragging());
    // Dropping the same file again adds it a second time; duplicates are kept.
    f_.drop.handlers.dropped({a});
    QCOMPARE(c->attachments(), (QStringList{a, b, a}));
    QTRY_COMPARE(c->findChildren<QLabel *>(QStringLiteral("composerChipText")).size(), 3);
    // 2048 bytes reads as "2 Ko", separated from the name by middle dots.
    QCOMPARE(c->findChildren<QLabel *>(QStringLiteral("composerChipText")).at(1)->text(),
             QStringLiteral("b.txt  \u00B7  2 Ko"));
    // The first of the two identical chips goes; the other stays.
    c->findChildren<QAbstractButton *>(QStringLiteral("composerChipRemove")).first()->click();
    // The order of the remaining chips follows the attachment list.
    QCOMPARE(c->attachments(), (QStringList{b, a}));
    QTRY_COMPARE(c->findChildren<QLabel *>(QStringLiteral("composerChipText")).size(), 2);
  }

  // Two chips that read the same (one name, one size, two folders): the clicked one goes.
  void clickedChipGoes() {
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    QVERIFY(QDir(files_.path()).mkpath(QStringLiteral("one")) && QDir(files_.path()).mkpath(QStringLiteral("two")));
    const QString first = file(QStringLiteral("one/x.txt"), 10), second = file(QStringLiteral("two/x.txt"), 10);
    c->addAttachments({first, second});
    QList<QAbstractButton *> removes;
    QTRY_VERIFY((removes = c->findChildren<QAbstractButton *>(QStringLiteral("composerChipRemove"))).size() == 2);
    // Waits until layout has placed the second chip apart from the first, so the click lands on
    // the right one.
    QTRY_VERIFY(removes[1]->isVisible() && removes[1]->mapTo(c, QPoint()) != removes[0]->mapTo(c, QPoint()));
    QTest::mouseClick(removes[1], Qt::LeftButton);
    QCOMPARE(c->attachments(), QStringList{first});
  }

  // A picture survives the way to plain text and back; no object character ever becomes text.
  void picturesSurviveTheSwitch() {
    const QString picture = file(QStringLiteral("pic.png"), 20);
    // The link's body holds an object replacement character between x and y; the editor drops it,
    // leaving "xy".
    ComposerWindow *c = f_.open({.mailto = QStringLiteral("mailto:a@b.org?body=x%EF%BF%BCy")});
    QVERIFY(c);
    QCOMPARE(c->editor()->plainText(), QStringLiteral("xy\n"));
    // Inserted just before the final newline.
    c->editor()->insertImage(c->editor()->length() - 1, picture);
    click(c, QStringLiteral("composerSegPlain"));
    // In plain text the picture becomes one object replacement character on its own line.
    QCOMPARE(c->bodyEdit()->toPlainText(), QStringLiteral("xy\n\uFFFC"));
    click(c, QStringLiteral("composerSegHtml"));
    // Back in rich mode the mark turns into the same picture again.
    QCOMPARE(c->editor()->document(),
             (rt::Delta{rt::DeltaOp::textOp(QStringLiteral("xy\n")), rt::DeltaOp::image(picture),
                        rt::DeltaOp::textOp(QStringLiteral("\n"))}));
    // Marks beyond the pictures there were are dropped.
    click(c, QStringLiteral("composerSegPlain"));
    // Two more marks are typed; with only one picture known, only the first mark can turn back
    // into one.
    c->bodyEdit()->setPlainText(c->bodyEdit()->toPlainText() + QStringLiteral("\uFFFC\uFFFC"));
    click(c, QStringLiteral("composerSegHtml"));
    QCOMPARE(c->editor()->plainText(), QStringLiteral("xy\n\uFFFC\n"));
  }

  void fileSizes_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");
    // Rows expect 1 byte to read as 1 Ko and 1048575 bytes as 1024 Ko, then one decimal in Mo from
    // 1048576 on; a folder or a missing file reads "?".
    QTest::newRow("0") << qint64(0) << "0 Ko";
    QTest::newRow("1") << qint64(1) << "1 Ko";
    QTest::newRow("1048575") << qint64(1048575) << "1024 Ko";
    QTest::newRow("1048576") << qint64(1048576) << "1.0 Mo";
    QTest::newRow("1.5 Mo") << qint64(1572864) << "1.5 Mo";
    QTest::newRow("folder") << qint64(-1) << "?";
    QTest::newRow("missing") << qint64(-2) << "?";
  }
  void fileSizes() {
    QFETCH(qint64, size);
    QFETCH(QString, text);
    // Size -2 keeps the missing path, -1 uses the folder itself, and any size from 0 up makes a
    // real file.
    QString path = files_.filePath(QStringLiteral("missing"));
    if (size == -1) path = files_.path();
    if (size >= 0) path = file(QStringLiteral("f") + QString::number(size), size);
    QCOMPARE(fileSizeText(path), text);
  }

  void accountChangeKeepsTheSignatureChoice() {
    const AccountPtr bare = Fixture::addAccount(QStringLiteral("bare@example.org"));
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    auto *box = c->findChild<QCheckBox *>(QStringLiteral("composerSignature"));
    // The checkbox shows for the first account.
    QVERIFY(box->isVisibleTo(c));
    box->setChecked(false);
    QVERIFY(!c->withSignature());
    auto *from = c->findChild<QComboBox *>(QStringLiteral("composerFrom"));
    QCOMPARE(from->count(), 2);
    const int i = from->findData(bare->id);
    from->setCurrentIndex(i);
    // setCurrentIndex does not emit activated, which Qt sends only on user choice, so the signal
    // is emitted by hand.
    Q_EMIT from->activated(i);
    QCOMPARE(c->from(), bare);
    // The checkbox hides for the other account, and the earlier unchecked choice stays.
    QVERIFY(!box->isVisibleTo(c));
    QVERIFY(!c->withSignature());
    // The snapshot used for drafts records the new account.
    QCOMPARE(c->snapshot().accountId, bare->id);
  }

  void noRecipient_data() {
    QTest::addColumn<QString>("to");
    // No text, a word without an address, and separators only all count as no recipient.
    QTest::newRow("empty") << "";
    QTest::newRow("a word") << "bob";
    QTest::newRow("separators") << " , ; ";
  }
  void noRecipient() {
    QFETCH(QString, to);
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    c->toEdit()->setText(to);
    c->subjectEdit()->setText(QStringLiteral("Hi"));
    // Awaited, so the toast is checked only after send() has finished its checks.
    tasktest::await(c->send());
    QCOMPARE(f_.toastText(), QStringLiteral("Add at least one recipient."));
    QVERIFY(!c->finished());
  }

  // A wrong address is named, in the user's language; the composer stays open.
  void wrongAddressNamed_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("text");
    // French uses guillemets and a space before the colon; English uses curly quotes.
    QTest::newRow("French, name without brackets")
        << "fr" << "ann@example.org, Jean Dupont jean@ex.org"
        << QString::fromUtf8("Message impossible à préparer : « Jean Dupont jean@ex.org » n'est pas une adresse valide.");
    QTest::newRow("English, blank in brackets")
        << "en" << "Ann <ann @example.org>"
        << QString::fromUtf8("Could not build the message : “ann @example.org” is not a valid address.");
  }
  void wrongAddressNamed() {
    QFETCH(QString, lang);
    QFETCH(QString, line);
    Settings::instance().update({.lang = lang});
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    c->toEdit()->setText(line);
    tasktest::await(c->send());
    // QTEST compares with the row's "text" column.
    QTEST(f_.toastText(), "text");
    QVERIFY(!c->finished());
  }

  void attachmentWords_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("asks");
    // Rows cover accents, plurals and capitals; "en pjx" must not match because pj is only a match
    // as a whole word.
    QTest::newRow("ci-joint") << "Voici le devis ci-joint" << true;
    QTest::newRow("pièce jointe") << QString::fromUtf8("Voir la pièce jointe") << true;
    QTest::newRow("pieces jointe") << "Les PIECES JOINTE" << true;
    QTest::newRow("en pj") << "Tout est en PJ." << true;
    QTest::newRow("en pjx") << "en pjx" << false;
    QTest::newRow("attached") << "Please see the ATTACHED file" << true;
    QTest::newRow("attachment") << "one attachment" << true;
    QTest::newRow("nothing") << "See you tomorrow" << false;
  }
  void attachmentWords() {
    QFETCH(QString, text);
    QFETCH(bool, asks);
    QCOMPARE(mentionsAttachment(text), asks);
  }

  // "Add one" opens the file dialog and sends nothing; a click beside the question does nothing;
  // with an attachment there is no question.
  void forgottenAttachmentQuestion() {
    Settings::instance().update({.lang = QStringLiteral("fr")});
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    c->toEdit()->setText(QStringLiteral("ann@example.org"));
    // "ci-joint" in the subject with no attachment triggers the question.
    c->subjectEdit()->setText(QStringLiteral("Devis ci-joint"));
    const QString a = file(QStringLiteral("devis.pdf"), 5);
    // The fake file dialog returns this file when it is opened.
    f_.files.answer = {a};
    [[maybe_unused]] QCoro::Task<void> sending = c->send();
    QTRY_VERIFY(f_.question());
    QVERIFY(f_.question()->findChild<QLabel *>(QStringLiteral("overlayTitle"))->text() ==
            QString::fromUtf8("Pièce jointe oubliée ?"));
    click(f_.question(), QStringLiteral("answer_add"));
    QTRY_COMPARE(c->attachments(), QStringList{a});
    // The answer opened the dialog once and added its file without sending.
    QCOMPARE(f_.files.opened, 1);
    QVERIFY(!c->finished());

    c->removeAttachment(0);
    [[maybe_unused]] QCoro::Task<void> again = c->send();
    QTRY_VERIFY(f_.question());
    QTest::mouseClick(f_.question(), Qt::LeftButton, {}, QPoint(5, 5));
    QTRY_VERIFY(!f_.question());
    QVERIFY(!c->finished());
    // The click beside the question opened no dialog either.
    QCOMPARE(f_.files.opened, 1);
  }

  void scheduledTimeInThePast() {
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    c->toEdit()->setText(QStringLiteral("ann@example.org"));
    [[maybe_unused]] QCoro::Task<void> scheduling = c->schedule();
    // Scheduling asks first for a date, then for a time.
    QTRY_VERIFY(f_.question(QStringLiteral("scheduleDate")));
    auto *cal = f_.question(QStringLiteral("scheduleDate"))->findChild<QCalendarWidget *>();
    // The calendar starts on today's date of the fixture clock and allows up to 365 days ahead.
    QCOMPARE(cal->selectedDate(), f_.clock.today());
    QCOMPARE(cal->maximumDate(), f_.clock.today().addDays(365));
    click(f_.question(QStringLiteral("scheduleDate")), QStringLiteral("confirmYes"));
    QTRY_VERIFY(f_.question(QStringLiteral("scheduleTimePicker")));
    auto *time = f_.question(QStringLiteral("scheduleTimePicker"))->findChild<QTimeEdit *>();
    // The time picker proposes 10:00.
    QCOMPARE(time->time(), QTime(10, 0));
    time->setTime(QTime(8, 30));
    click(f_.question(QStringLiteral("scheduleTimePicker")), QStringLiteral("confirmYes"));
    // 08:30 on today's date is expected to be past on the fixture clock, so it is refused and the
    // composer stays open.
    QTRY_COMPARE(f_.toastText(), QStringLiteral("Pick a future time."));
    QVERIFY(!c->finished());
  }

  void scheduledLaterIsQueued() {
    Settings::instance().update({.lang = QStringLiteral("fr")});
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    c->toEdit()->setText(QStringLiteral("ann@example.org"));
    c->subjectEdit()->setText(QStringLiteral("Plus tard"));
    QPointer<ComposerWindow> alive(c);
    [[maybe_unused]] QCoro::Task<void> scheduling = c->schedule();
    QTRY_VERIFY(f_.question(QStringLiteral("scheduleDate")));
    f_.question(QStringLiteral("scheduleDate"))->findChild<QCalendarWidget *>()->setSelectedDate(QDate(2026, 3, 4));
    click(f_.question(QStringLiteral("scheduleDate")), QStringLiteral("confirmYes"));
    QTRY_VERIFY(f_.question(QStringLiteral("scheduleTimePicker")));
    f_.question(QStringLiteral("scheduleTimePicker"))->findChild<QTimeEdit *>()->setTime(QTime(7, 5));
    click(f_.question(QStringLiteral("scheduleTimePicker")), QStringLiteral("confirmYes"));
    // The French toast shows the scheduled date as day/month and the time in 24 h.
    QTRY_COMPARE(f_.toastText(), QString::fromUtf8("Envoi programmé le 04/03 07:05"));
    // The composer is either destroyed or marked finished once the message is queued.
    QVERIFY(!alive || alive->finished());
    const Scheduler::Entries entries = tasktest::await(Scheduler::instance()._read());
    QCOMPARE(int(entries.size()), 1);
    // The scheduler's one stored entry holds the chosen date and time.
    QVERIFY(QString::fromStdString(entries.front().dump()).contains(QStringLiteral("2026-03-04T07:05:00")));
  }

  // Day, month, hour and minute all get two digits.
  void whenIsTwoDigits() { QCOMPARE(whenText(QDateTime(QDate(2026, 1, 2), QTime(3, 4))), QStringLiteral("02/01 03:04")); }

  void closeWithOnlyCcClosesAtOnce() {
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    // Only a Cc address, with no subject or body, counts as nothing to keep.
    click(c, QStringLiteral("composerShowCc"));
    c->ccEdit()->setText(QStringLiteral("bob@example.net"));
    QPointer<ComposerWindow> alive(c);
    click(c, QStringLiteral("composerClose"));
    QTRY_VERIFY(!alive);
    QVERIFY(!f_.question());
  }

  void closeAsksWhenThereIsContent() {
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    c->subjectEdit()->setText(QStringLiteral("Draft"));
    click(c, QStringLiteral("composerClose"));
    QTRY_VERIFY(f_.question());
    QCOMPARE(f_.question()->findChild<QLabel *>(QStringLiteral("overlayTitle"))->text(), QStringLiteral("Keep this message?"));
    // "Keep" closes the question and leaves the composer open.
    click(f_.question(), QStringLiteral("answer_keep"));
    QTRY_VERIFY(!f_.question());
    QVERIFY(!c->finished());
    QPointer<ComposerWindow> alive(c);
    click(c, QStringLiteral("composerClose"));
    QTRY_VERIFY(f_.question());
    click(f_.question(), QStringLiteral("answer_discard"));
    QTRY_VERIFY(!alive);
  }

  // A POP3 account stores no draft: the composer closes, and the toast says so and offers it back.
  void unsavedDraftIsOfferedBack() {
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    c->setHtml(false);
    c->bodyEdit()->setPlainText(QStringLiteral("keep me"));
    QPointer<ComposerWindow> alive(c);
    click(c, QStringLiteral("composerClose"));
    QTRY_VERIFY(f_.question());
    // Saving on a POP3 account fails, which closes the composer and raises the toast.
    click(f_.question(), QStringLiteral("answer_save"));
    QTRY_VERIFY(!alive);
    QTRY_COMPARE(f_.toastText(), QStringLiteral("The draft could not be saved."));
    Toast *toast = f_.state->currentToast();
    QVERIFY(toast && toast->actionButton());
    QCOMPARE(toast->actionButton()->text(), QStringLiteral("Reopen"));
    toast->actionButton()->click();
    QTRY_COMPARE(f_.composers().size(), 1);
    QCOMPARE(f_.composers().first()->bodyEdit()->toPlainText(), QStringLiteral("keep me"));
  }

  // The bin button closes even with content, asking nothing.
  void binClosesWithoutQuestion() {
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    c->subjectEdit()->setText(QStringLiteral("Gone"));
    QPointer<ComposerWindow> alive(c);
    click(c, QStringLiteral("composerDiscard"));
    QTRY_VERIFY(!alive);
    QVERIFY(!f_.question());
  }

  // The undo delay of a send (and every other sleep of the clock) never ends early, at any
  // length and started at any moment.
  void clockNeverWakesEarly() {
    // Eight sleeps from 2000 to 2000 + 47 × 7 = 2329 ms, started 13 ms apart, so each ends at a
    // different moment of the clock.
    QList<qint64> took(8, -1);
    std::vector<QCoro::Task<void>> sleeps;
    for (int i = 0; i < took.size(); ++i) {
      sleeps.push_back(timedSleep(std::chrono::milliseconds(2000 + 47 * i), &took[i]));
      QTest::qWait(13);
    }
    // The longest ends after about 2329 + 7 × 13 = 2420 ms of real time, well inside 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(!took.contains(-1), 5000);
    for (int i = 0; i < took.size(); ++i) QVERIFY2(took[i] >= 2000 + 47 * i, qPrintable(QString::number(took[i])));
  }

  void cardSize_data() {
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QSize>("card");
    // Each row pins the exact card size for one window size.
    QTest::newRow("1200x800") << QSize(1200, 800) << QSize(900, 688);
    QTest::newRow("narrow") << QSize(900, 700) << QSize(720, 602);
    QTest::newRow("wide") << QSize(1800, 1000) << QSize(1100, 860);
  }
  void cardSize() {
    QFETCH(QSize, window);
    QFETCH(QSize, card);
    f_.window->resize(window);
    ComposerWindow *c = f_.open({});
    QVERIFY(c);
    QTRY_COMPARE(c->card()->size(), card);
    // The card keeps a margin of at least 24 pixels from the left edge.
    QVERIFY(c->card()->geometry().left() >= 24);
  }
};

QTEST_MAIN(TstComposerWindow)
#include "tst_composer_window.moc"
