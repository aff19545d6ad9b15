#pragma once
// The rich editor as the composer and the signature tab show it: the platform editor on their
// controller, in the app's colours, with the image button that inserts a picked picture.
#include <QCoro/QCoroTask>
#include <QString>

#include "platform/richtext/rich_text_editor.h"

class QToolButton;

namespace velun::ui {

class RichEditor : public platform::richtext::RichTextEditor {
  Q_OBJECT

 public:
  // `controller` stays its owner's; the editor shows a blank page if it is released first.
  RichEditor(platform::richtext::RichTextController *controller, const QString &placeholder, double minHeight,
             QWidget *parent = nullptr);

  QToolButton *imageButton() const { return image_; }
  // Picks a picture and inserts it at the caret, or before the final line break when no caret
  // was placed; nothing when the dialog is cancelled.
  QCoro::Task<void> _insertImage();

 private:
  void applyTheme();

  QToolButton *image_ = nullptr;
};

}  // namespace velun::ui
