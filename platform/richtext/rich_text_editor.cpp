/*
 * Provides the rich text editor widgets on top of a RichTextController's QTextDocument.
 * RichTextEdit is the text area: it grows to fit its content, turns clipboard data into model
 * edits, keeps pictures on lines of their own and paints quote bars. RichTextEditor builds a
 * sideways-scrolling toolbar from kButtons, font and size boxes, and popups for colours and links.
 * Each action becomes a changeText edit of inline formats or a changeLines edit of line formats on
 * the text cursor. Cursor signals call syncToolbar and mirrorSelection so the buttons and the
 * controller's selection follow the caret. setController swaps the shown document and rewires its
 * connections. The language is one static setting for all editors, and LanguageNotifier tells each
 * editor to retranslate when it changes.
 */
#include "platform/richtext/rich_text_editor.h"

#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/richtext/email_html.h"
#include "platform/richtext/image_embed.h"

namespace platform::richtext {

namespace {

using Action = RichTextEditor::Action;

// The panel's fixed height. Buttons of kButtonSize are centred in it by the row's vertical
// margins.
constexpr int kToolbarHeight = 42;
constexpr int kButtonSize = 32;
constexpr int kGap = 6;
// Viewport padding of the text area. fitToContent adds kPadY twice to the content height.
constexpr int kPadX = 6;
constexpr int kPadY = 8;
// How far one click on an arrow scrolls the button strip, in pixels.
constexpr int kScrollStep = 120;

// Each name is also the item's data, which becomes the model's font attribute.
const QStringList kFonts = {QStringLiteral("Arial"), QStringLiteral("Georgia"), QStringLiteral("Times New Roman"),
                            QStringLiteral("Courier New"), QStringLiteral("Verdana")};
// Shown without their unit ("12"), while the item data keeps "12px" for the model.
const QStringList kSizes = {QStringLiteral("12px"), QStringLiteral("14px"), QStringLiteral("16px"),
                            QStringLiteral("18px"), QStringLiteral("24px"), QStringLiteral("32px")};
// Laid out five to a row: 13 swatches fill rows 0 to 2, and "None" goes in row 3.
const QStringList kPalette = {QStringLiteral("#000000"), QStringLiteral("#5f6368"), QStringLiteral("#ffffff"),
                              QStringLiteral("#d93025"), QStringLiteral("#e37400"), QStringLiteral("#f9ab00"),
                              QStringLiteral("#188038"), QStringLiteral("#1a73e8"), QStringLiteral("#9334e6"),
                              QStringLiteral("#fce8e6"), QStringLiteral("#fef7e0"), QStringLiteral("#e6f4ea"),
                              QStringLiteral("#e8f0fe")};

// One setting shared by every editor, starting as French.
EditorLanguage &language() {
  static EditorLanguage l = EditorLanguage::French;
  return l;
}

// Tells every editor that the language changed.
class LanguageNotifier : public QObject {
  Q_OBJECT
 public:
  // A single notifier, so one connection per editor is enough to hear every language change.
  static LanguageNotifier &instance() {
    static LanguageNotifier n;
    return n;
  }
 Q_SIGNALS:
  void changed();
};

// Returns the French or English string for the current language. Both are UTF-8 literals.
QString pick(const char *fr, const char *en) {
  return QString::fromUtf8(language() == EditorLanguage::French ? fr : en);
}

// One toolbar button: its action, the icon name asked of the IconProvider (also its object name),
// a letter shown when no icon is available, and tooltips in both languages.
struct ButtonSpec {
  Action action;
  const char *icon;
  const char *letter;  // without icons
  const char *fr;
  const char *en;
  bool checkable;
};

// The toolbar's groups, in order; a null icon ends a group.
const ButtonSpec kButtons[] = {
    {Action::Undo, "undo", "↶", "Annuler", "Undo", false},
    {Action::Redo, "redo", "↷", "Rétablir", "Redo", false},
    {Action::Bold, "format_bold", "B", "Gras", "Bold", true},
    {Action::Italic, "format_italic", "I", "Italique", "Italic", true},
    {Action::Underline, "format_underlined", "U", "Souligné", "Underline", true},
    {Action::Strike, "strikethrough_s", "S", "Barré", "Strikethrough", true},
    {Action::Color, "format_color_text", "A", "Couleur du texte", "Text colour", false},
    {Action::Background, "format_color_fill", "▆", "Couleur de fond", "Background colour", false},
    {Action::Clear, "format_clear", "T̸", "Effacer la mise en forme", "Clear formatting", false},
    {Action::AlignLeft, "format_align_left", "⇤", "Aligner à gauche", "Align left", true},
    {Action::AlignCenter, "format_align_center", "↔", "Centrer", "Centre", true},
    {Action::AlignRight, "format_align_right", "⇥", "Aligner à droite", "Align right", true},
    {Action::Ordered, "format_list_numbered", "1.", "Liste numérotée", "Numbered list", true},
    {Action::Bullet, "format_list_bulleted", "•", "Liste à puces", "Bullet list", true},
    {Action::Quote, "format_quote", "❝", "Citation", "Quote", true},
    {Action::Link, "link", "🔗", "Lien", "Link", true},
};

// A divider follows each of these buttons, splitting the row into groups.
bool endsGroup(Action a) {
  return a == Action::Clear || a == Action::AlignRight || a == Action::Bullet || a == Action::Quote;
}

// A thin vertical line, 22 px tall, placed between groups.
QFrame *divider(QWidget *parent) {
  auto *line = new QFrame(parent);
  line->setFrameShape(QFrame::VLine);
  line->setFixedSize(1, 22);
  line->setStyleSheet(QStringLiteral("background: rgba(128,128,128,0.35); border: none;"));
  return line;
}

// The rounded panel the toolbar lies on.
class Panel : public QFrame {
 public:
  using QFrame::QFrame;
  // An invalid colour (the default) paints with the palette's AlternateBase.
  QColor color;
  // Called after each resize, so the toolbar can show or hide its arrows.
  std::function<void()> onResize;

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Fills a rounded rectangle rather than the whole widget, so the corners stay transparent.
    path.addRoundedRect(QRectF(rect()), 10, 10);
    p.fillPath(path, color.isValid() ? color : palette().color(QPalette::AlternateBase));
  }
  void resizeEvent(QResizeEvent *e) override {
    QFrame::resizeEvent(e);
    if (onResize) onResize();
  }
};

// A range of characters with one inline format.
struct Run {
  // A half-open range [from, to) of document positions.
  int from = 0;
  int to = 0;
  TextFormat format;
};

// Gives one run per fragment clipped to [from, to). Picture characters are skipped, so colour,
// font and link changes never reach an embed. Neighbouring fragments are not merged.
QList<Run> runsIn(const QTextDocument &doc, int from, int to) {
  QList<Run> runs;
  for (QTextBlock b = doc.findBlock(from); b.isValid() && b.position() < to; b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      const int s = qMax(f.position(), from);
      const int e = qMin(f.position() + f.length(), to);
      if (s >= e || f.charFormat().objectType() == kImageObject) continue;
      runs.append({s, e, textFormatOf(f.charFormat())});
    }
  }
  return runs;
}

// The link around a position: the neighbouring characters that carry the same address.
std::optional<std::pair<int, int>> linkAround(const QTextDocument &doc, int pos) {
  const QTextBlock b = doc.findBlock(pos);
  // Searches only the block that holds `pos`, leaving out its separator, so a link never reaches
  // across lines.
  QList<Run> runs = runsIn(doc, b.position(), b.position() + b.length() - 1);
  for (qsizetype i = 0; i < runs.size(); ++i) {
    // Both ends count, so a caret right after the link's last character is still inside it.
    if (runs[i].format.link.isEmpty() || pos < runs[i].from || pos > runs[i].to) continue;
    qsizetype first = i, last = i;
    // Widens to neighbouring runs with the same address that touch, so a link split by formatting
    // is treated as one link.
    while (first > 0 && runs[first - 1].format.link == runs[i].format.link && runs[first - 1].to == runs[first].from)
      --first;
    while (last + 1 < runs.size() && runs[last + 1].format.link == runs[i].format.link &&
           runs[last + 1].from == runs[last].to)
      ++last;
    return std::pair{runs[first].from, runs[last].to};
  }
  return std::nullopt;
}

// True when any character of the block is a picture embed.
bool holdsPicture(const QTextBlock &block) {
  for (auto it = block.begin(); !it.atEnd(); ++it)
    if (it.fragment().charFormat().objectType() == kImageObject) return true;
  return false;
}

// A picture is a block: what is put next to it goes on a new line before or after it.
void leavePictureLine(QTextCursor &c) {
  if (!holdsPicture(c.block())) return;
  const bool before = c.atBlockStart();
  c.insertBlock(QTextBlockFormat(), QTextCharFormat());
  if (before) c.movePosition(QTextCursor::PreviousBlock);
  QTextCursor line(c);
  applyLine(line, LineFormat());
}

// True only when every URL is a local file, so a mixed drag still goes through QTextEdit.
bool carriesLocalFiles(const QMimeData *m) {
  if (!m || !m->hasUrls()) return false;
  for (const QUrl &u : m->urls())
    if (!u.isLocalFile()) return false;
  return true;
}

}  // namespace

// Only an actual change is announced, so each editor retranslates once.
void setEditorLanguage(EditorLanguage l) {
  if (language() == l) return;
  language() = l;
  Q_EMIT LanguageNotifier::instance().changed();
}

// ---- The editing area ----

RichTextEdit::RichTextEdit(QWidget *parent) : QTextEdit(parent) {
  // No frame and no scroll bars: the widget grows through fitToContent instead of scrolling.
  setFrameShape(QFrame::NoFrame);
  setViewportMargins(kPadX, kPadY, kPadX, kPadY);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
}

// Refits at once, so a new minimum takes effect without waiting for a content change.
void RichTextEdit::setMinimumContentHeight(int px) {
  minHeight_ = px;
  fitToContent();
}

// Example: a layout 100.4 px tall gives 101 + 16 = 117, so with a minimum of 150 the height is
// 150. updateGeometry runs only when the height changes.
void RichTextEdit::fitToContent() {
  const int content = qCeil(document()->documentLayout()->documentSize().height()) + 2 * kPadY;
  const int h = qMax(minHeight_, content);
  if (minimumHeight() != h) {
    setMinimumHeight(h);
    updateGeometry();
  }
}

// Accepts the model's own type, HTML or plain text. insertFromMimeData tries them in that order.
bool RichTextEdit::canInsertFromMimeData(const QMimeData *source) const {
  return source->hasFormat(QLatin1String(kDeltaMime)) || source->hasHtml() || source->hasText();
}

// The whole paste is one edit block, so one undo step removes it.
void RichTextEdit::insertFromMimeData(const QMimeData *source) {
  QTextCursor c = textCursor();
  c.beginEditBlock();
  c.removeSelectedText();
  // Done before inserting, so pasted content never shares a line with a picture.
  leavePictureLine(c);
  if (source->hasFormat(QLatin1String(kDeltaMime))) {
    // The model's own form keeps every attribute and embed of a copy made by this editor.
    insertDelta(c, deltaFromJson(source->data(QLatin1String(kDeltaMime))));
  } else if (source->hasHtml()) {
    insertDelta(c, deltaFromHtml(source->html()));
  } else if (source->hasText()) {
    QString text = source->text();
    // CRLF is replaced before lone CR. Reversing the order would turn each "\r\n" into "\n\n".
    text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
    text.remove(QChar::ObjectReplacementCharacter);  // only the model makes embeds
    // Plain text takes the model attributes at the caret. Passing the format through textFormatOf
    // and charFormatOf keeps only what the model knows.
    c.insertText(text, charFormatOf(textFormatOf(c.charFormat())));
  }
  c.endEditBlock();
  setTextCursor(c);
  ensureCursorVisible();
}

// Writes three forms: model JSON for pasting into this editor, HTML for other rich text targets,
// and plain text.
QMimeData *RichTextEdit::createMimeDataFromSelection() const {
  const QTextCursor c = textCursor();
  const Delta part = readRange(*document(), c.selectionStart(), c.selectionEnd());
  auto *data = new QMimeData;
  data->setData(QLatin1String(kDeltaMime), deltaToJson(part));
  data->setHtml(deltaToHtml(part));
  QString text = c.selectedText();
  // selectedText uses U+2029 between blocks and U+2028 for soft breaks. Both become "\n".
  text.replace(QChar::ParagraphSeparator, u'\n').replace(QChar::LineSeparator, u'\n');
  text.remove(QChar::ObjectReplacementCharacter);
  data->setText(text);
  return data;
}

// Files dragged from the desktop are for the window around the editor (attachments).
void RichTextEdit::dragEnterEvent(QDragEnterEvent *event) {
  // Ignoring the event means the editor never accepts a drag of local files.
  if (carriesLocalFiles(event->mimeData())) return event->ignore();
  QTextEdit::dragEnterEvent(event);
}

void RichTextEdit::dragMoveEvent(QDragMoveEvent *event) {
  // Repeated for each move, because each move is accepted or rejected on its own.
  if (carriesLocalFiles(event->mimeData())) return event->ignore();
  QTextEdit::dragMoveEvent(event);
}

void RichTextEdit::dropEvent(QDropEvent *event) {
  // Still checked at the drop itself, so local files are never inserted.
  if (carriesLocalFiles(event->mimeData())) return event->ignore();
  QTextEdit::dropEvent(event);
}

void RichTextEdit::keyPressEvent(QKeyEvent *event) {
  const QString typed = event->text();
  // Only printable input moves the caret off a picture's line. Arrows, Backspace and Enter behave
  // as usual.
  if (!typed.isEmpty() && typed.front().isPrint()) {
    QTextCursor c = textCursor();
    // With a selection the typed text replaces it, so the caret is not moved.
    if (!c.hasSelection() && holdsPicture(c.block())) {
      leavePictureLine(c);
      setTextCursor(c);
    }
  }
  QTextEdit::keyPressEvent(event);
}

void RichTextEdit::focusInEvent(QFocusEvent *event) {
  QTextEdit::focusInEvent(event);
  // Emitted after QTextEdit handles the focus, so the cursor is final when the editor reads it.
  Q_EMIT focused();
}

void RichTextEdit::paintEvent(QPaintEvent *event) {
  QTextEdit::paintEvent(event);
  // A bar beside each quoted line.
  QPainter p(viewport());
  // Block rectangles are in document coordinates. Subtracting the scroll values maps them into the
  // viewport.
  const QPointF offset(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
  QAbstractTextDocumentLayout *layout = document()->documentLayout();
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
    if (!lineFormatOf(b).blockquote) continue;
    const QRectF r = layout->blockBoundingRect(b).translated(offset);
    // Blocks outside the area being repainted are skipped.
    if (!r.intersects(event->rect())) continue;
    // A 4 px grey bar at the left edge of each quoted block.
    p.fillRect(QRectF(r.left(), r.top(), 4, r.height()), QColor(0xcc, 0xcc, 0xcc));
  }
}

// ---- The editor ----

RichTextEditor::RichTextEditor(RichTextController *controller, QWidget *parent) : QWidget(parent) {
  // build runs first, because setController uses edit_, blank_ and the undo and redo buttons.
  build();
  setController(controller);
  connect(&LanguageNotifier::instance(), &LanguageNotifier::changed, this, &RichTextEditor::retranslate);
}

// Disconnects from the document's signals, which can outlive this editor because the controller
// owns them.
RichTextEditor::~RichTextEditor() {
  // The edit must not outlive the controller's document in a half-detached state.
  for (const auto &c : docConnections_) disconnect(c);
}

void RichTextEditor::build() {
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kGap);
  buildToolbar();
  edit_ = new RichTextEdit(this);
  // Shown when there is no controller, so edit_ always has a document.
  blank_ = new QTextDocument(this);
  blank_->setDocumentMargin(0);
  column->addWidget(toolbar_);
  column->addWidget(edit_);
  // Each caret move updates the controller's selection and the toolbar's checked states.
  connect(edit_, &QTextEdit::cursorPositionChanged, this, [this] {
    mirrorSelection();
    syncToolbar();
  });
  connect(edit_, &QTextEdit::selectionChanged, this, &RichTextEditor::mirrorSelection);
  for (const auto &[keys, action] : {std::pair{QKeySequence::Bold, Action::Bold}, std::pair{QKeySequence::Italic, Action::Italic},
                                     std::pair{QKeySequence::Underline, Action::Underline}}) {
    // WidgetShortcut makes these fire only while the text area has focus. They go through trigger,
    // the same as the buttons.
    auto *shortcut = new QShortcut(QKeySequence(keys), edit_, nullptr, nullptr, Qt::WidgetShortcut);
    const Action a = action;
    connect(shortcut, &QShortcut::activated, this, [this, a] { trigger(a); });
  }
  // Also covers format changes that do not move the caret, such as toggling bold with no
  // selection.
  connect(edit_, &QTextEdit::currentCharFormatChanged, this, &RichTextEditor::syncToolbar);
  // The first focus counts as placing the caret, so mirrorSelection stops reporting -1.
  connect(edit_, &RichTextEdit::focused, this, [this] {
    placed_ = true;
    mirrorSelection();
  });

  // The pickers open as popups beside their button and never block the event loop.
  buildColorPicker();
  buildLinkEditor();
  // Texts and icons are set only after every widget they touch exists.
  retranslate();
  applyIcons();
}

// The panel with its row of buttons, which scrolls sideways between two arrows when it is too long.
void RichTextEditor::buildToolbar() {
  auto *panel = new Panel(this);
  panel->setObjectName(QStringLiteral("richTextToolbar"));
  panel->setFixedHeight(kToolbarHeight);
  // Arrows depend on the strip's width, so each resize rechecks them.
  panel->onResize = [this] { updateArrows(); };
  toolbar_ = panel;
  auto *bar = new QHBoxLayout(panel);
  bar->setContentsMargins(4, 0, 4, 0);
  bar->setSpacing(0);
  left_ = new QToolButton(panel);
  right_ = new QToolButton(panel);
  left_->setArrowType(Qt::LeftArrow);
  right_->setArrowType(Qt::RightArrow);
  for (QToolButton *arrow : {left_, right_}) {
    arrow->setAutoRaise(true);
    arrow->setFixedSize(20, kButtonSize);
    arrow->hide();
  }
  strip_ = new QScrollArea(panel);
  // A click on a button gives the focus to the first parent that takes it: none here, so the
  // caret stays in the text.
  strip_->setFocusPolicy(Qt::NoFocus);
  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content keeps its own size. When it is wider than the strip, the scroll bar's maximum goes
  // above 0, which updateArrows reads.
  strip_->setWidgetResizable(false);
  strip_->viewport()->setAutoFillBackground(false);
  strip_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto *content = new QWidget;
  content->setAutoFillBackground(false);
  row_ = new QHBoxLayout(content);
  // Vertical margins of (42 - 32) / 2 = 5 centre the buttons in the panel.
  row_->setContentsMargins(2, (kToolbarHeight - kButtonSize) / 2, 2, (kToolbarHeight - kButtonSize) / 2);
  row_->setSpacing(2);
  // Keeps the content widget at the row's size hint, including buttons added later.
  row_->setSizeConstraint(QLayout::SetFixedSize);
  bar->addWidget(left_);
  bar->addWidget(strip_, 1);
  bar->addWidget(right_);
  // QScrollBar clamps the value to its range, so repeated clicks stop at either end.
  connect(left_, &QToolButton::clicked, this,
          [this] { strip_->horizontalScrollBar()->setValue(strip_->horizontalScrollBar()->value() - kScrollStep); });
  connect(right_, &QToolButton::clicked, this,
          [this] { strip_->horizontalScrollBar()->setValue(strip_->horizontalScrollBar()->value() + kScrollStep); });
  // Watching both value and range keeps the arrows right after scrolling and after the content's
  // width changes.
  connect(strip_->horizontalScrollBar(), &QScrollBar::valueChanged, this, &RichTextEditor::updateArrows);
  connect(strip_->horizontalScrollBar(), &QScrollBar::rangeChanged, this, &RichTextEditor::updateArrows);

  addButtons(content);
  strip_->setWidget(content);
}

// The buttons of kButtons in their groups, the font and size boxes after redo.
void RichTextEditor::addButtons(QWidget *content) {
  for (const ButtonSpec &spec : kButtons) {
    auto *b = new QToolButton(content);
    b->setAutoRaise(true);
    b->setCheckable(spec.checkable);
    b->setFixedSize(kButtonSize, kButtonSize);
    b->setFocusPolicy(Qt::NoFocus);
    b->setObjectName(QString::fromLatin1(spec.icon));
    // Keyed by the action's number, which is how trigger, syncToolbar and button() look buttons
    // up.
    buttons_.insert(int(spec.action), b);
    row_->addWidget(b);
    const Action a = spec.action;
    connect(b, &QToolButton::clicked, this, [this, a] { trigger(a); });
    // The boxes are built when the Clear button is reached, but inserted before Bold, so the row
    // reads Undo, Redo, font, size, Bold.
    if (spec.action == Action::Clear) {
      font_ = new QComboBox(content);
      font_->setObjectName(QStringLiteral("fontFamily"));
      font_->setFocusPolicy(Qt::NoFocus);
      // The first item has empty data, meaning no font. syncToolbar falls back to it for unknown
      // fonts.
      font_->addItem(QString(), QString());
      for (const QString &f : kFonts) font_->addItem(f, f);
      size_ = new QComboBox(content);
      size_->setObjectName(QStringLiteral("fontSize"));
      size_->setFocusPolicy(Qt::NoFocus);
      size_->addItem(QString(), QString());
      for (const QString &s : kSizes) size_->addItem(s.chopped(2), s);
      // Font and size come after redo, before bold.
      row_->insertWidget(row_->indexOf(buttons_.value(int(Action::Bold))), font_);
      row_->insertWidget(row_->indexOf(buttons_.value(int(Action::Bold))), size_);
      // activated is emitted only for the user's choices, so syncToolbar setting the index does
      // not change the text.
      connect(font_, &QComboBox::activated, this, [this](int i) { setFontFamily(font_->itemData(i).toString()); });
      connect(size_, &QComboBox::activated, this, [this](int i) { setFontSize(size_->itemData(i).toString()); });
    }
    // The divider after Clear comes after the two boxes too, because they were inserted earlier in
    // the row.
    if (endsGroup(spec.action)) row_->addWidget(divider(content));
  }
}

void RichTextEditor::buildColorPicker() {
  // Qt::Popup closes the frame when the user clicks outside it.
  colors_ = new QFrame(this, Qt::Popup);
  colors_->setObjectName(QStringLiteral("colorPicker"));
  colors_->setFrameShape(QFrame::StyledPanel);
  auto *grid = new QGridLayout(colors_);
  grid->setContentsMargins(6, 6, 6, 6);
  grid->setSpacing(4);
  for (qsizetype i = 0; i < kPalette.size(); ++i) {
    auto *swatch = new QToolButton(colors_);
    swatch->setObjectName(QStringLiteral("swatch") + kPalette[i]);
    swatch->setFixedSize(22, 22);
    swatch->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 1px solid rgba(128,128,128,0.5);"
                                         " border-radius: 4px; }")
                              .arg(kPalette[i]));
    const QString color = kPalette[i];
    // colorTarget_ is set by showColors, so the same swatches serve both text colour and
    // background.
    connect(swatch, &QToolButton::clicked, this, [this, color] {
      colors_->hide();
      if (colorTarget_ == Action::Color) setTextColor(color);
      else setBackgroundColor(color);
    });
    // Five columns: swatch 12 goes to row 2, column 2.
    grid->addWidget(swatch, int(i / 5), int(i % 5));
  }
  noColor_ = new QToolButton(colors_);
  noColor_->setObjectName(QStringLiteral("noColor"));
  noColor_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The "None" button spans the row below the swatches, and its empty colour clears the attribute.
  grid->addWidget(noColor_, int(kPalette.size() / 5) + 1, 0, 1, 5);
  connect(noColor_, &QToolButton::clicked, this, [this] {
    colors_->hide();
    if (colorTarget_ == Action::Color) setTextColor(QString());
    else setBackgroundColor(QString());
  });

}

void RichTextEditor::buildLinkEditor() {
  link_ = new QFrame(this, Qt::Popup);
  link_->setObjectName(QStringLiteral("linkEditor"));
  link_->setFrameShape(QFrame::StyledPanel);
  auto *linkColumn = new QVBoxLayout(link_);
  linkColumn->setContentsMargins(8, 8, 8, 8);
  auto *linkRow = new QHBoxLayout;
  linkUrl_ = new QLineEdit(link_);
  linkUrl_->setMinimumWidth(260);
  linkApply_ = new QPushButton(link_);
  linkRemove_ = new QPushButton(link_);
  linkError_ = new QLabel(link_);
  // Plain text, so the message is never read as markup.
  linkError_->setTextFormat(Qt::PlainText);
  linkError_->setWordWrap(true);
  linkError_->hide();
  linkRow->addWidget(linkUrl_, 1);
  linkRow->addWidget(linkApply_);
  linkRow->addWidget(linkRemove_);
  linkColumn->addLayout(linkRow);
  linkColumn->addWidget(linkError_);
  // A rejected address keeps the popup open and shows the error. adjustSize makes room for the
  // message.
  auto apply = [this] {
    if (applyLink(linkUrl_->text())) {
      link_->hide();
    } else {
      linkError_->show();
      link_->adjustSize();
    }
  };
  connect(linkApply_, &QPushButton::clicked, this, apply);
  connect(linkUrl_, &QLineEdit::returnPressed, this, apply);
  // applyLink with an empty address removes a link and always returns true.
  connect(linkRemove_, &QPushButton::clicked, this, [this] {
    applyLink(QString());
    link_->hide();
  });

}

void RichTextEditor::setController(RichTextController *controller) {
  // Connections to the old document go first, so its signals no longer reach this editor.
  for (const auto &c : docConnections_) disconnect(c);
  docConnections_.clear();
  controller_ = controller;
  // A new document starts with its caret counted as placed only if the text area has focus now.
  placed_ = edit_->hasFocus();
  // Without a controller the blank document is shown, keeping edit_ valid.
  QTextDocument *doc = controller ? controller->textDocument() : blank_;
  edit_->setDocument(doc);
  if (controller) {
    // Its owner may release it first: the editor then shows a blank document.
    docConnections_ << connect(controller, &QObject::destroyed, this, [this] { setController(nullptr); });
  }
  // The text area refits whenever the new document's layout changes size.
  docConnections_ << connect(doc->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, edit_,
                             &RichTextEdit::fitToContent);
  // The undo and redo buttons follow the document's signals from now on.
  docConnections_ << connect(doc, &QTextDocument::undoAvailable, buttons_.value(int(Action::Undo)),
                             &QWidget::setEnabled);
  docConnections_ << connect(doc, &QTextDocument::redoAvailable, buttons_.value(int(Action::Redo)),
                             &QWidget::setEnabled);
  // The signals fire only on change, so the buttons' starting state is read here.
  buttons_.value(int(Action::Undo))->setEnabled(doc->isUndoAvailable());
  buttons_.value(int(Action::Redo))->setEnabled(doc->isRedoAvailable());
  edit_->fitToContent();
  // applyIcons also gives the new controller's ImageEmbed its broken-picture icon.
  applyIcons();
  mirrorSelection();
  syncToolbar();
}

void RichTextEditor::setPlaceholder(const QString &text) { edit_->setPlaceholderText(text); }

// Rounded up: 99.2 gives 100.
void RichTextEditor::setMinimumEditorHeight(double px) { edit_->setMinimumContentHeight(qCeil(px)); }

void RichTextEditor::setIcons(IconProvider icons) {
  icons_ = std::move(icons);
  // Icons are reapplied at once to every button, including ones added by addToolButton.
  applyIcons();
}

void RichTextEditor::setPanelColor(const QColor &color) {
  // toolbar_ is always the Panel made in buildToolbar, so this cast holds.
  static_cast<Panel *>(toolbar_)->color = color;
  toolbar_->update();
}

// Appends a divider and a button at the end of the row. The button is not connected here, so the
// caller handles its clicks. Its icon is kept in extra_ so later icon changes reach it too.
QToolButton *RichTextEditor::addToolButton(const QString &iconName, const QString &tooltip) {
  QWidget *content = strip_->widget();
  row_->addWidget(divider(content));
  auto *b = new QToolButton(content);
  b->setAutoRaise(true);
  b->setFixedSize(kButtonSize, kButtonSize);
  b->setFocusPolicy(Qt::NoFocus);
  b->setObjectName(iconName);
  b->setToolTip(tooltip);
  row_->addWidget(b);
  extra_.append({b, iconName});
  applyIcons();
  // The row is now wider, so the arrows may need to appear.
  updateArrows();
  return b;
}

QToolButton *RichTextEditor::button(Action action) const { return buttons_.value(int(action)); }

void RichTextEditor::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  // After a palette change the icon provider is asked again for every icon.
  if (event->type() == QEvent::PaletteChange) applyIcons();
}

void RichTextEditor::retranslate() {
  // Every tooltip and label is reset from pick, so switching language updates an editor that is
  // already open.
  for (const ButtonSpec &spec : kButtons) buttons_.value(int(spec.action))->setToolTip(pick(spec.fr, spec.en));
  font_->setToolTip(pick("Police", "Font"));
  font_->setItemText(0, pick("Police par défaut", "Default font"));
  size_->setToolTip(pick("Taille", "Size"));
  size_->setItemText(0, pick("Taille normale", "Normal size"));
  noColor_->setText(pick("Aucune", "None"));
  linkUrl_->setPlaceholderText(pick("Adresse du lien (https://…)", "Link address (https://…)"));
  linkApply_->setText(pick("Appliquer", "Apply"));
  linkRemove_->setText(pick("Retirer", "Remove"));
  linkError_->setText(pick("Seuls les liens http, https et mailto sont acceptés.",
                         "Only http, https and mailto links are accepted."));
  left_->setToolTip(pick("Défiler à gauche", "Scroll left"));
  right_->setToolTip(pick("Défiler à droite", "Scroll right"));
}

void RichTextEditor::applyIcons() {
  for (const ButtonSpec &spec : kButtons) {
    QToolButton *b = buttons_.value(int(spec.action));
    const QIcon icon = icons_ ? icons_(QString::fromLatin1(spec.icon)) : QIcon();
    b->setIcon(icon);
    // A letter is shown when there is no provider or it returns a null icon.
    b->setText(icon.isNull() ? QString::fromUtf8(spec.letter) : QString());
    b->setIconSize(QSize(20, 20));
  }
  for (const auto &[b, name] : extra_) {
    b->setIcon(icons_ ? icons_(name) : QIcon());
    b->setIconSize(QSize(20, 20));
  }
  // The broken-picture icon is set only when there is both a controller and a provider.
  if (controller_ && icons_) controller_->images()->setBrokenIcon(icons_(QStringLiteral("broken_image")));
}

void RichTextEditor::updateArrows() {
  QScrollBar *bar = strip_->horizontalScrollBar();
  // A maximum of 0 means the whole row fits, so both arrows are hidden.
  const bool overflow = bar->maximum() > 0;
  left_->setVisible(overflow);
  right_->setVisible(overflow);
  left_->setEnabled(bar->value() > bar->minimum());
  right_->setEnabled(bar->value() < bar->maximum());
}

void RichTextEditor::mirrorSelection() {
  if (!controller_) return;
  if (!placed_) {
    // A default Selection has base and extent of -1, meaning no caret yet.
    controller_->setSelection({});
    return;
  }
  const QTextCursor c = edit_->textCursor();
  // The anchor is the base and the position is the extent, so a selection made backwards keeps
  // base above extent.
  controller_->setSelection({c.anchor(), c.position()});
}

void RichTextEditor::syncToolbar() {
  // Both are read at the caret, so with a selection they show the format where the cursor ends.
  const TextFormat f = textFormatOf(edit_->currentCharFormat());
  const LineFormat l = lineFormatOf(edit_->textCursor().block());
  auto check = [this](Action a, bool on) { buttons_.value(int(a))->setChecked(on); };
  check(Action::Bold, f.bold);
  check(Action::Italic, f.italic);
  check(Action::Underline, f.underline);
  check(Action::Strike, f.strike);
  check(Action::Link, !f.link.isEmpty());
  // No alignment is shown as left.
  check(Action::AlignLeft, l.align.isEmpty() || l.align == u"left");
  check(Action::AlignCenter, l.align == u"center");
  check(Action::AlignRight, l.align == u"right");
  check(Action::Ordered, l.list == u"ordered");
  check(Action::Bullet, l.list == u"bullet");
  check(Action::Quote, l.blockquote);
  // findData gives -1 for a font not offered, so qMax falls back to the default item.
  font_->setCurrentIndex(qMax(0, font_->findData(f.font)));
  // A size not offered gives index -1, which leaves the box blank.
  size_->setCurrentIndex(size_->findData(f.size));  // a size of the document not offered shows blank
}

void RichTextEditor::changeText(const std::function<void(TextFormat &)> &change) {
  QTextCursor c = edit_->textCursor();
  // With no selection, only the format for the next typed text changes.
  if (!c.hasSelection()) {
    TextFormat f = textFormatOf(edit_->currentCharFormat());
    change(f);
    edit_->setCurrentCharFormat(charFormatOf(f));
    syncToolbar();
    return;
  }
  QTextDocument *doc = edit_->document();
  // Each run is changed separately and keeps its other attributes. Example: underlining "a" (bold)
  // and "b" (italic) gives bold underline and italic underline.
  const QList<Run> runs = runsIn(*doc, c.selectionStart(), c.selectionEnd());
  c.beginEditBlock();
  for (Run run : runs) {
    change(run.format);
    QTextCursor r(doc);
    r.setPosition(run.from);
    r.setPosition(run.to, QTextCursor::KeepAnchor);
    // setCharFormat replaces the run's format, so it ends up holding only model attributes and
    // their visible forms.
    r.setCharFormat(charFormatOf(run.format));
  }
  c.endEditBlock();
  syncToolbar();
}

void RichTextEditor::changeLines(const std::function<void(LineFormat &)> &change) {
  const QTextCursor c = edit_->textCursor();
  const int end = c.selectionEnd();
  // This cursor only groups the block changes into one undo step.
  QTextCursor edit(edit_->document());
  edit.beginEditBlock();
  for (QTextBlock b = edit_->document()->findBlock(c.selectionStart()); b.isValid(); b = b.next()) {
    LineFormat f = lineFormatOf(b);
    change(f);
    QTextCursor bc(b);
    applyLine(bc, f);
    // Stops after the block holding the selection's end. A caret at a block's start still takes
    // that block.
    if (b.position() + b.length() > end) break;
  }
  edit.endEditBlock();
  syncToolbar();
}

void RichTextEditor::trigger(Action action) {
  // Read before the change, so each toggle flips the state at the caret and applies one value to
  // every run. Example: bold at the caret unbolds the whole selection.
  const TextFormat f = textFormatOf(edit_->currentCharFormat());
  const LineFormat l = lineFormatOf(edit_->textCursor().block());
  switch (action) {
    case Action::Undo: edit_->undo(); break;
    case Action::Redo: edit_->redo(); break;
    case Action::Bold: changeText([on = !f.bold](TextFormat &t) { t.bold = on; }); break;
    case Action::Italic: changeText([on = !f.italic](TextFormat &t) { t.italic = on; }); break;
    case Action::Underline: changeText([on = !f.underline](TextFormat &t) { t.underline = on; }); break;
    case Action::Strike: changeText([on = !f.strike](TextFormat &t) { t.strike = on; }); break;
    case Action::Color:
    case Action::Background: showColors(action); break;
    case Action::Clear: {
      QTextCursor outer(edit_->document());
      // The outer edit block makes the text and line changes one undo step.
      outer.beginEditBlock();
      changeText([](TextFormat &t) { t = TextFormat(); });
      changeLines([](LineFormat &t) { t = LineFormat(); });
      outer.endEditBlock();
      break;
    }
    // Left clears the alignment rather than setting "left", matching how syncToolbar shows no
    // alignment.
    case Action::AlignLeft: changeLines([](LineFormat &t) { t.align.clear(); }); break;
    case Action::AlignCenter: changeLines([](LineFormat &t) { t.align = QStringLiteral("center"); }); break;
    case Action::AlignRight: changeLines([](LineFormat &t) { t.align = QStringLiteral("right"); }); break;
    case Action::Ordered:
    case Action::Bullet: {
      const QString kind = action == Action::Ordered ? QStringLiteral("ordered") : QStringLiteral("bullet");
      // Pressing the kind already on clears the list. Otherwise the block takes this kind, which
      // also switches bullet to ordered.
      changeLines([kind = l.list == kind ? QString() : kind](LineFormat &t) { t.list = kind; });
      break;
    }
    // Toggled from the caret's line, so every selected line ends up quoted or unquoted together.
    case Action::Quote: changeLines([on = !l.blockquote](LineFormat &t) { t.blockquote = on; }); break;
    case Action::Link: showLink(); break;
  }
}

void RichTextEditor::setTextColor(const QString &color) {
  changeText([color](TextFormat &t) { t.color = color; });
}

void RichTextEditor::setBackgroundColor(const QString &color) {
  changeText([color](TextFormat &t) { t.background = color; });
}

void RichTextEditor::setFontFamily(const QString &family) {
  changeText([family](TextFormat &t) { t.font = family; });
}

void RichTextEditor::setFontSize(const QString &size) {
  changeText([size](TextFormat &t) { t.size = size; });
}

bool RichTextEditor::applyLink(const QString &address) {
  QString url = address.trimmed();
  if (!url.isEmpty() && !url.contains(u':'))
    url = (url.contains(u'@') ? QStringLiteral("mailto:") : QStringLiteral("https://")) + url;
  // A rejected address changes nothing and returns false, so the popup shows its error.
  if (!url.isEmpty() && !isSafeLink(url)) return false;
  QTextCursor c = edit_->textCursor();
  if (!c.hasSelection()) {
    // With the caret inside a link, the whole link is selected, so editing or removing it needs no
    // selection.
    if (const auto around = linkAround(*edit_->document(), c.position())) {
      c.setPosition(around->first);
      c.setPosition(around->second, QTextCursor::KeepAnchor);
      edit_->setTextCursor(c);
    } else {
      // Removing a link where there is none changes nothing.
      if (url.isEmpty()) return true;
      // No text chosen: the address itself becomes the linked text.
      TextFormat t = textFormatOf(edit_->currentCharFormat());
      t.link = url;
      // With no selection and no link, the address is inserted as new linked text with the caret's
      // other attributes.
      c.insertText(url, charFormatOf(t));
      edit_->setTextCursor(c);
      syncToolbar();
      return true;
    }
  }
  // An empty url clears the link from each run.
  changeText([url](TextFormat &t) { t.link = url; });
  return true;
}

void RichTextEditor::showColors(Action target) {
  // Remembered for the swatch handlers, which run after the popup closes.
  colorTarget_ = target;
  QToolButton *b = buttons_.value(int(target));
  colors_->adjustSize();
  // Opens just below the button that was pressed.
  colors_->move(b->mapToGlobal(QPoint(0, b->height())));
  colors_->show();
}

void RichTextEditor::showLink() {
  QToolButton *b = buttons_.value(int(Action::Link));
  syncToolbar();  // the button only opens the editor; its check follows the text
  // Prefilled with the link at the caret, or empty when there is none.
  linkUrl_->setText(textFormatOf(edit_->currentCharFormat()).link);
  linkError_->hide();
  link_->adjustSize();
  link_->move(b->mapToGlobal(QPoint(0, b->height())));
  link_->show();
  // Focus goes to the address field, so Enter applies it straight away.
  linkUrl_->setFocus();
}

}  // namespace platform::richtext

#include "rich_text_editor.moc"
