// The rich editor as the app shows it: its image button picks a picture through the file
// dialogs and inserts it at the caret or at the end, also when the picture is corrupt or
// the editor went away while the dialog was open.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QToolButton>
#include <QCoro/QCoroSignal>
#include <memory>

#include "app/settings.h"
#include "app/ui/pick_image.h"
#include "app/ui/rich_editor.h"
#include "platform/plugins/file_dialogs.h"
#include "platform/richtext/image_embed.h"

using namespace velun;
using namespace platform::richtext;
namespace plugins = platform::plugins;

namespace {

class Gate : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void opened();
};

// Answers the one-file dialog with `answer`; while `held`, only once `release()` is called.
class FakeDialogs final : public plugins::FileDialogs {
 public:
  std::optional<QString> answer;
  bool held = false;
  bool answered = false;
  QStringList titles;
  QList<QList<plugins::FileFilter>> filters;
  Gate gate;  // lives as long as the fake, so the waiting dialog always resumes

  QCoro::Task<std::optional<QString>> openFile(QString title, QList<plugins::FileFilter> f) override {
    titles << title;
    filters << f;
    if (held) co_await qCoro(&gate, &Gate::opened);
    answered = true;
    co_return answer;
  }
  void release() { Q_EMIT gate.opened(); }
  QCoro::Task<QStringList> openFiles(QString, QList<plugins::FileFilter>) override { co_return {}; }
  QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> saveFile(QString, QString) override { co_return std::nullopt; }
};

Delta doc(QByteArray json) { return deltaFromJson(json.replace('\'', '"')); }

}  // namespace

class TestRichEditor : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() {
    Settings::resetForTesting();
    Settings::instance().update({.lang = QStringLiteral("fr")});
    dialogs_ = std::make_unique<FakeDialogs>();
    ui::setImageDialogs(dialogs_.get());
  }
  void cleanup() { ui::setImageDialogs(nullptr); }

  void imageButton() {
    RichTextController c(doc("[{'insert':'hello\\n'}]"));
    ui::RichEditor editor(&c, QStringLiteral("Écrivez votre message…"), 200);
    QCOMPARE(editor.imageButton()->toolTip(), QStringLiteral("Insérer une image"));
    Settings::instance().update({.lang = QStringLiteral("en")});
    QCOMPARE(editor.imageButton()->toolTip(), QStringLiteral("Insert an image"));
    QCOMPARE(editor.edit()->placeholderText(), QStringLiteral("Écrivez votre message…"));

    // No caret placed: the picture lands before the final line break.
    dialogs_->answer = QStringLiteral("/pics/a.png");
    editor.imageButton()->click();
    QTRY_COMPARE(c.document(),
                 doc("[{'insert':'hello\\n'},{'insert':{'image':'/pics/a.png'}},{'insert':'\\n'}]"));
    QCOMPARE(dialogs_->filters.size(), 1);
    QCOMPARE(dialogs_->filters[0].size(), 1);
    QCOMPARE(dialogs_->filters[0][0].label, QStringLiteral("Images"));
    QCOMPARE(dialogs_->filters[0][0].extensions,
             (QStringList{"png", "jpg", "jpeg", "gif", "webp", "bmp"}));
  }

  void atTheCaret() {
    RichTextController c(doc("[{'insert':'hello\\n'}]"));
    ui::RichEditor editor(&c, QString(), 200);
    editor.show();
    editor.edit()->setFocus();
    QTextCursor cur(c.textDocument());
    cur.setPosition(2);
    editor.edit()->setTextCursor(cur);
    QTRY_COMPARE(c.selection().base, 2);
    dialogs_->answer = QStringLiteral("/pics/b.png");
    QCoro::waitFor(editor._insertImage());
    QCOMPARE(c.document(),
             doc("[{'insert':'he\\n'},{'insert':{'image':'/pics/b.png'}},{'insert':'\\nllo\\n'}]"));
  }

  void cancelled() {
    RichTextController c(doc("[{'insert':'hello\\n'}]"));
    ui::RichEditor editor(&c, QString(), 200);
    QCoro::waitFor(editor._insertImage());
    QCOMPARE(dialogs_->titles.size(), 1);
    QCOMPARE(c.document(), doc("[{'insert':'hello\\n'}]"));
    QVERIFY(!c.canUndo());
  }

  // A corrupt picture is kept by path and drawn as the broken picture.
  void corruptPicture() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("photo.jpg"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("\xff\xd8\xff\xe0 not really a jpeg"));
    f.close();
    RichTextController c;
    ui::RichEditor editor(&c, QString(), 200);
    editor.resize(600, 400);
    editor.show();
    dialogs_->answer = path;
    QCoro::waitFor(editor._insertImage());
    QCOMPARE(c.document(), (Delta{DeltaOp::image(path), DeltaOp::textOp(QStringLiteral("\n"))}));
    QTRY_COMPARE(c.images()->state(path), ImageEmbed::State::Broken);
    QVERIFY(!editor.grab().isNull());
    QVERIFY(!editorIsEmpty(c));
    // Undo takes the picture out again.
    c.undo();
    QVERIFY(editorIsEmpty(c));
  }

  // The editor closed while the dialog was open: the picked file goes nowhere.
  void editorGoneWhileDialogOpen() {
    RichTextController c(doc("[{'insert':'x\\n'}]"));
    auto *editor = new ui::RichEditor(&c, QString(), 200);
    dialogs_->held = true;
    dialogs_->answer = QStringLiteral("/pics/late.png");
    editor->imageButton()->click();
    QCOMPARE(dialogs_->titles.size(), 1);
    delete editor;
    dialogs_->release();
    QTRY_VERIFY(dialogs_->answered);
    QCOMPARE(c.document(), doc("[{'insert':'x\\n'}]"));
  }

  void noDialogService() {
    ui::setImageDialogs(nullptr);
    QCOMPARE(QCoro::waitFor(ui::pickImage()), std::nullopt);
  }

 private:
  std::unique_ptr<FakeDialogs> dialogs_;
};

QTEST_MAIN(TestRichEditor)
#include "tst_rich_editor.moc"
