#pragma once
// The composer's body: the rich editor or the plain text field (one is shown, by the mode),
// the signature check box and the note on what is added below.
#include <QWidget>

class QCheckBox;
class QLabel;
class QPlainTextEdit;

namespace platform::richtext {
class RichTextController;
}

namespace velun::ui {

class RichEditor;

class ComposerBody : public QWidget {
  Q_OBJECT
 public:
  // `editorHeight`: the rich editor's least height.
  ComposerBody(platform::richtext::RichTextController *editor, double editorHeight, QWidget *parent);

  RichEditor *rich() const { return rich_; }
  QPlainTextEdit *plain() const { return plain_; }
  QCheckBox *signatureBox() const { return signature_; }
  void showHtml(bool html);
  // Shown under the check box once set.
  void setNote(const QString &text);

 private:
  RichEditor *rich_;
  QPlainTextEdit *plain_;
  QCheckBox *signature_;
  QLabel *note_;
};

}  // namespace velun::ui
