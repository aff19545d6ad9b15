/*
 * Wraps the platform rich editor for the app: it sets the placeholder and minimum height, adds an
 * image button, and keeps icons, panel colour and tooltip in step with the settings. A click
 * starts _insertImage detached; it awaits the picture picker and inserts the file through the
 * controller.
 */
#include "app/ui/rich_editor.h"

#include <QPointer>
#include <QToolButton>

#include "app/settings.h"
#include "app/ui/pick_image.h"
#include "app/ui/theme.h"
#include "platform/mail/net/run_detached.h"

namespace velun::ui {

namespace rt = platform::richtext;

RichEditor::RichEditor(rt::RichTextController *controller, const QString &placeholder, double minHeight,
                       QWidget *parent)
    : rt::RichTextEditor(controller, parent) {
  setPlaceholder(placeholder);
  setMinimumEditorHeight(minHeight);
  image_ = addToolButton(QStringLiteral("image"), QString());
  // runDetached lets the coroutine run on after the click handler returns.
  connect(image_, &QToolButton::clicked, this, [this] { platform::mail::runDetached(_insertImage(), "image"); });
  // The accent, the dark mode and the language all come from the settings.
  connect(&Settings::instance(), &Settings::changed, this, &RichEditor::applyTheme);
  applyTheme();
}

QCoro::Task<void> RichEditor::_insertImage() {
  // The picker is awaited, so the editor may be destroyed meanwhile; the QPointer turns to null
  // then and the insert is skipped.
  QPointer<RichEditor> self(this);
  const std::optional<QString> file = co_await pickImage();
  if (!self || !file) co_return;
  rt::RichTextController *c = self->controller();
  if (!c) co_return;
  // A negative base means no caret was placed.
  const int base = c->selection().base;
  c->insertImage(base >= 0 ? base : c->length() - 1, *file);
}

// Runs at construction and on every settings change, so icons, panel and tooltip follow the
// accent, dark mode and language.
void RichEditor::applyTheme() {
  const QColor ink = theme().scheme.onSurfaceVariant;
  setIcons([ink](const QString &name) { return icon(name, ink); });
  setPanelColor(Accent::tile());
  image_->setToolTip(velun::tr(QStringLiteral("Insérer une image"), QStringLiteral("Insert an image")));
}

}  // namespace velun::ui
