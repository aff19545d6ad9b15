#pragma once
// The rich-text editor: a formatting toolbar over an editing area that grows with its content.
// It edits the document of a RichTextController owned by whoever shows it. The toolbar's texts
// come in French and English; setEditorLanguage picks them for every editor at once.
#include <QFrame>
#include <QPointer>
#include <QTextEdit>
#include <functional>

#include "platform/richtext/rich_text_controller.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace platform::richtext {

enum class EditorLanguage { French, English };
void setEditorLanguage(EditorLanguage language);

// The editing area. Pasted HTML keeps only what the model holds; copying gives the model's
// own form beside HTML and plain text, so a copy within editors keeps everything. Ctrl+B, I
// and U format as the toolbar does.
class RichTextEdit : public QTextEdit {
  Q_OBJECT

 public:
  static constexpr const char *kDeltaMime = "application/x-rich-text-delta+json";

  explicit RichTextEdit(QWidget *parent = nullptr);
  void setMinimumContentHeight(int px);
  // Follows the height of the document.
  void fitToContent();
  bool canInsertFromMimeData(const QMimeData *source) const override;
  void insertFromMimeData(const QMimeData *source) override;

 Q_SIGNALS:
  void focused();

 protected:
  QMimeData *createMimeDataFromSelection() const override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dragMoveEvent(QDragMoveEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
  // Typed text next to a picture goes on a line of its own, as pasted text does.
  void keyPressEvent(QKeyEvent *event) override;
  void paintEvent(QPaintEvent *event) override;

 private:
  int minHeight_ = 0;
};

class RichTextEditor : public QWidget {
  Q_OBJECT

 public:
  enum class Action {
    Undo, Redo, Bold, Italic, Underline, Strike, Color, Background, Clear,
    AlignLeft, AlignCenter, AlignRight, Ordered, Bullet, Quote, Link,
  };
  // Material Symbols names ("format_bold") to icons; without one the buttons show letters. The
  // icon "broken_image" stands for pictures that cannot be drawn.
  using IconProvider = std::function<QIcon(const QString &name)>;

  explicit RichTextEditor(RichTextController *controller, QWidget *parent = nullptr);
  ~RichTextEditor() override;

  RichTextController *controller() const { return controller_; }
  void setController(RichTextController *controller);
  void setPlaceholder(const QString &text);
  void setMinimumEditorHeight(double px);
  void setIcons(IconProvider icons);
  void setPanelColor(const QColor &color);
  // A last group of the toolbar holding one button of the caller's.
  QToolButton *addToolButton(const QString &iconName, const QString &tooltip);

  RichTextEdit *edit() const { return edit_; }
  QToolButton *button(Action action) const;
  QComboBox *fontBox() const { return font_; }
  QComboBox *sizeBox() const { return size_; }

  // What the toolbar does, on the selection, or for what is typed next when there is none.
  void trigger(Action action);
  void setTextColor(const QString &color);       // "" removes it
  void setBackgroundColor(const QString &color);  // "" removes it
  void setFontFamily(const QString &family);     // "" is the default
  void setFontSize(const QString &size);         // "18px"; "" is the default
  // False when the address is refused (only http, https and mailto); "" removes the link.
  bool applyLink(const QString &url);

 protected:
  void changeEvent(QEvent *event) override;

 private:
  void build();
  void buildToolbar();
  void addButtons(QWidget *content);
  void buildColorPicker();
  void buildLinkEditor();
  void retranslate();
  void applyIcons();
  void syncToolbar();
  void mirrorSelection();
  void changeText(const std::function<void(TextFormat &)> &change);
  void changeLines(const std::function<void(LineFormat &)> &change);
  void showColors(Action target);
  void showLink();
  void updateArrows();

  QPointer<RichTextController> controller_;
  RichTextEdit *edit_ = nullptr;
  QTextDocument *blank_ = nullptr;  // shown when the controller went away
  QFrame *toolbar_ = nullptr;
  QScrollArea *strip_ = nullptr;
  QHBoxLayout *row_ = nullptr;
  QToolButton *left_ = nullptr;
  QToolButton *right_ = nullptr;
  QHash<int, QToolButton *> buttons_;
  QList<std::pair<QToolButton *, QString>> extra_;  // the caller's buttons and their icon names
  QComboBox *font_ = nullptr;
  QComboBox *size_ = nullptr;
  QFrame *colors_ = nullptr;
  Action colorTarget_ = Action::Color;
  QFrame *link_ = nullptr;
  QLineEdit *linkUrl_ = nullptr;
  QPushButton *linkApply_ = nullptr;
  QPushButton *linkRemove_ = nullptr;
  QLabel *linkError_ = nullptr;
  QToolButton *noColor_ = nullptr;
  IconProvider icons_;
  bool placed_ = false;  // the user has placed a caret
  QList<QMetaObject::Connection> docConnections_;
};

}  // namespace platform::richtext
