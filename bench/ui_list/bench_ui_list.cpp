// The message list with 100,000 messages, offscreen: the time to lay the rows out, to paint one
// screen of rows, and to scroll through 10,000 rows screen by screen. The floor is a bare
// QListView over a QStringListModel with Qt's own delegate, holding the same number of rows of
// the same heights, laid out, painted and scrolled the same way. Run:
//   QT_QPA_PLATFORM=offscreen build-bench/bin/bench_ui_list
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStringListModel>
#include <QStyledItemDelegate>
#include <cstdio>
#include <numeric>
#include <vector>

#include "app/mail/account.h"
#include "app/mail/mail_hub.h"
#include "app/settings.h"
#include "app/ui/message_list.h"
#include "app/ui/message_rows.h"

using namespace velun;
using namespace velun::ui;
using platform::mail::Envelope;
using platform::mail::MailboxRecord;
using platform::mail::MessageMeta;
using platform::mail::MimeMessage;

namespace {

// kScrollRows is how many rows the scroll figure covers, not a count of screens.
constexpr int kMessages = 100000;
constexpr int kScrollRows = 10000;
constexpr int kWidth = 420, kHeight = 900;

// Newest first. Index 0 gets UID and sequence 100,000 and the date now, and each next message is
// 837 s older. Odd indexes are seen, every seventh is flagged, every fifth has attachments, and
// indexes not divisible by 3 get preview text. Senders repeat over 500 addresses, and all messages
// share one account and one INBOX record.
QList<MsgPtr> makeMessages(const QDateTime &now) {
  auto account = std::make_shared<Account>();
  account->id = QStringLiteral("bench");
  account->email = QStringLiteral("bench@example.org");
  auto box = std::make_shared<MailboxRecord>();
  box->path = box->name = QStringLiteral("INBOX");
  QList<MsgPtr> out;
  out.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    MessageMeta meta;
    meta.sequence = kMessages - i;
    meta.uid = quint32(kMessages - i);
    if (i % 2) meta.flags << QStringLiteral("\\Seen");
    if (i % 7 == 0) meta.flags << QStringLiteral("\\Flagged");
    Envelope env;
    env.date = now.addSecs(-qint64(i) * 837);
    env.subject = QStringLiteral("Quarterly figures and the plan for the next meeting, part %1").arg(i);
    env.from << platform::mail::MailAddress{QStringLiteral("Sender %1").arg(i % 500),
                                            QStringLiteral("s%1@example.org").arg(i % 500)};
    auto m = std::make_shared<Msg>(account, box, MimeMessage::fromEnvelope(meta, env));
    m->attachments = i % 5 == 0;
    m->previewText = i % 3 ? QStringLiteral("Hello, here are the figures we talked about on the phone; the "
                                            "attached sheet has the details for every region and month.")
                           : QString();
    out << m;
  }
  return out;
}

struct Figures {
  // In ms: layout once, screen as the average of one paint, scroll as the total of the scrolling
  // loop.
  double layout = 0, screen = 0, scroll = 0;
};

// Lays out, paints one screen, then scrolls through kScrollRows rows painting each screen.
Figures measure(QListView &view, int rowsPerScroll) {
  Figures f;
  // The canvas has the viewport's size, so each render covers exactly one screen.
  QImage canvas(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  QElapsedTimer t;
  t.start();
  view.doItemsLayout();
  f.layout = t.nsecsElapsed() / 1e6;
  auto paintScreen = [&] {
    canvas.fill(Qt::transparent);
    view.viewport()->render(&canvas);
  };
  // Kept outside the timing so one-time caching does not count toward the screen figure. The view
  // then goes back to the top, so all twenty timed paints draw the first screen.
  paintScreen();  // warm the caches once
  view.verticalScrollBar()->setValue(0);
  t.restart();
  constexpr int kScreens = 20;
  for (int i = 0; i < kScreens; ++i) paintScreen();
  f.screen = t.nsecsElapsed() / 1e6 / kScreens;
  t.restart();
  const int rowsOnScreen = rowsPerScroll;
  // The count advances by rowsPerScroll rows while the view moves by one viewport height in
  // pixels. With 12 rows per screen that is 834 steps, 10,000 / 12 rounded up.
  for (int shown = 0; shown < kScrollRows; shown += rowsOnScreen) {
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() + view.viewport()->height());
    paintScreen();
  }
  f.scroll = t.nsecsElapsed() / 1e6;
  return f;
}

// Qt's own delegate with our row heights: the floor.
class BareDelegate : public QStyledItemDelegate {
 public:
  explicit BareDelegate(std::vector<int> heights) : heights_(std::move(heights)) {}
  QSize sizeHint(const QStyleOptionViewItem &o, const QModelIndex &i) const override {
    // The heights list has one entry per row of the bare model, the trailing one included, so each
    // row index has a height.
    return {o.rect.width(), heights_[size_t(i.row())]};
  }

 private:
  std::vector<int> heights_;
};

}  // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  const QDateTime now = QDateTime::currentDateTime();
  QList<MsgPtr> messages = makeMessages(now);

  // Ours.
  MessageListModel model;
  RowContext context;
  context.now = now;
  MessageRowDelegate delegate(context);
  MessageListView view(&delegate, context);
  view.setModel(&model);
  view.resize(kWidth, kHeight);
  QElapsedTimer t;
  t.start();
  // Timed alone: the first build of the rows from the 100,000 messages.
  model.setItems(messages, true, now.date());
  const double build = t.nsecsElapsed() / 1e6;
  // What every change notification costs afterwards: the same messages again, one flag changed.
  messages[3]->mime->meta().flags << QStringLiteral("\\Flagged");
  t.restart();
  ++context.generation;
  model.setItems(messages, true, now.date());
  const double rebuild = t.nsecsElapsed() / 1e6;
  std::vector<int> heights;
  heights.reserve(size_t(kMessages) + 1);
  // One height per model row from its shape, plus the trailing row. The floor copies these, so
  // both views hold the same rows at the same heights.
  for (const ListRow &r : model.rows())
    heights.push_back(rowHeight(context.shapeOf(r)));
  heights.push_back(kTrailingHeight);
  // Summed in long long. With an average of 75 px, 900 / 75 gives 12 rows per screen, and qMax
  // keeps at least 1 so the scroll loop always advances.
  const double averageRow = double(std::accumulate(heights.begin(), heights.end(), 0LL)) / double(heights.size());
  const int rowsPerScroll = qMax(1, int(kHeight / averageRow));
  const Figures ours = measure(view, rowsPerScroll);

  // Floor.
  QStringList texts;
  texts.reserve(kMessages + 1);
  for (const MsgPtr &m : messages) texts << m->subject();
  // The empty last string stands for the trailing row, so both models have kMessages + 1 rows.
  texts << QString();
  QStringListModel bareModel(texts);
  BareDelegate bareDelegate(heights);
  QListView bare;
  bare.setItemDelegate(&bareDelegate);
  // Non-uniform sizes make the view ask the delegate for each row's height. Per-pixel scrolling
  // makes the scroll bar steps in measure pixels, as for the message list.
  bare.setUniformItemSizes(false);
  bare.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  bare.setModel(&bareModel);
  bare.resize(kWidth, kHeight);
  const Figures floor = measure(bare, rowsPerScroll);

  std::printf("message list, %d messages, %dx%d offscreen, %d rows per screen\n", kMessages, kWidth, kHeight,
              rowsPerScroll);
  std::printf("first build of the items (keys, days, captions)  %8.1f ms\n", build);
  std::printf("build after a change notification                %8.1f ms\n", rebuild);
  std::printf("%-28s %12s %12s %12s\n", "", "layout ms", "screen ms", "10k rows ms");
  std::printf("%-28s %12.1f %12.2f %12.1f\n", "bare QListView (floor)", floor.layout, floor.screen, floor.scroll);
  std::printf("%-28s %12.1f %12.2f %12.1f\n", "message list", ours.layout, ours.screen, ours.scroll);
  // Above 1, the message list is slower than the bare view.
  std::printf("%-28s %12.2f %12.2f %12.2f\n", "ratio", ours.layout / floor.layout, ours.screen / floor.screen,
              ours.scroll / floor.scroll);
  return 0;
}
