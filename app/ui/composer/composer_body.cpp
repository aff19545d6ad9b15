/*
 * Stacks the rich editor and a plain-text edit in one column, followed by the signature box and a
 * note label. showHtml shows exactly one of the two editors, and both share the same placeholder
 * hint. The note stays hidden until setNote first gives it text.
 */
#include "app/ui/composer/composer_body.h"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "app/settings.h"
#include "app/ui/rich_editor.h"
#include "app/ui/theme.h"

namespace velun::ui {

ComposerBody::ComposerBody(platform::richtext::RichTextController *editor, double editorHeight, QWidget *parent)
    : QWidget(parent) {
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const QString hint = velun::tr(QStringLiteral("Écrivez votre message…"), QStringLiteral("Write your message…"));
  rich_ = new RichEditor(editor, hint, editorHeight, this);
  rich_->setObjectName(QStringLiteral("composerRich"));
  column->addWidget(rich_);
  plain_ = new QPlainTextEdit(this);
  plain_->setObjectName(QStringLiteral("composerBody"));
  plain_->setPlaceholderText(hint);
  // The Monospace style hint lets Qt fall back to another fixed-width font when Consolas is
  // absent.
  QFont mono(QStringLiteral("Consolas"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSizeF(fontPt(14));
  plain_->setFont(mono);
  // At least twelve lines of the monospace font plus 12 px.
  plain_->setMinimumHeight(QFontMetrics(mono).lineSpacing() * 12 + 12);
  // Tab moves focus to the next widget instead of inserting a tab character.
  plain_->setTabChangesFocus(true);
  column->addWidget(plain_);

  signature_ = new QCheckBox(velun::tr(QStringLiteral("Ajouter ma signature"), QStringLiteral("Add my signature")), this);
  signature_->setObjectName(QStringLiteral("composerSignature"));
  signature_->setFont(uiFont(13));
  column->addSpacing(6);
  column->addWidget(signature_);
  note_ = new QLabel(this);
  note_->setObjectName(QStringLiteral("composerNote"));
  note_->setTextFormat(Qt::PlainText);
  note_->setWordWrap(true);
  QFont italic = uiFont(12);
  italic.setItalic(true);
  note_->setFont(italic);
  // Only setNote shows the note; nothing in this class hides it again.
  note_->hide();
  column->addWidget(note_);
}

// Until the first call, both editors are visible.
void ComposerBody::showHtml(bool html) {
  rich_->setVisible(html);
  plain_->setVisible(!html);
}

void ComposerBody::setNote(const QString &text) {
  note_->setText(text);
  note_->show();
}

}  // namespace velun::ui
