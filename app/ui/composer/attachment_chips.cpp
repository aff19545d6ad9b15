/*
 * Shows attachment paths as chips: an icon, "name · size" and a remove button, laid out in a
 * private FlowBox that wraps onto new rows. setFiles rebuilds every chip on each call. Each remove
 * button emits removeClicked with its position in that call's list, so the indices are only
 * correct until the list changes and setFiles is called again. FlowBox reports height-for-width,
 * so its layout gives it as many rows as its width needs.
 */
#include "app/ui/composer/attachment_chips.h"

#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "app/ui/common/css_color.h"
#include "app/ui/common/round_button.h"
#include "app/ui/theme.h"

namespace velun::ui {

namespace {

// Children laid out left to right, wrapping to new rows.
class FlowBox : public QWidget {
 public:
  FlowBox(int hGap, int vGap, QWidget *parent) : QWidget(parent), hGap_(hGap), vGap_(vGap) {
    QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
    p.setHeightForWidth(true);
    setSizePolicy(p);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return arrange(w, false); }
  // Measured at the current width, so the hint follows the last resize.
  QSize sizeHint() const override { return {width(), arrange(width(), false)}; }
  QSize minimumSizeHint() const override { return {0, arrange(width(), false)}; }
  void relayout() {
    updateGeometry();
    arrange(width(), true);
  }

 protected:
  void resizeEvent(QResizeEvent *) override { arrange(width(), true); }

 private:
  // One pass both measures and, when place is true, positions the children; it returns the total
  // height. With w=200, hGap 8 and three chips of 90×30: x=0, then x=98 (98+90≤200), then
  // 196+90>200 wraps to y=36, and it returns 66.
  int arrange(int w, bool place) const {
    int x = 0, y = 0, rowH = 0;
    for (QObject *o : children()) {
      auto *c = qobject_cast<QWidget *>(o);
      // Chips being replaced are hidden in setFiles before deleteLater, so this skip stops them
      // taking room until they are deleted.
      if (!c || c->isHidden()) continue;
      // A chip wider than the box is cut to the box width; max(w, 1) keeps the bound positive at
      // zero width.
      const QSize s = c->sizeHint().boundedTo(QSize(std::max(w, 1), 1000));
      // The x > 0 test means the first chip of a row never wraps, even when it is too wide.
      if (x > 0 && x + s.width() > w) {
        x = 0;
        y += rowH + vGap_;
        rowH = 0;
      }
      if (place) const_cast<QWidget *>(c)->setGeometry(x, y, s.width(), s.height());
      x += s.width() + hGap_;
      rowH = std::max(rowH, s.height());
    }
    // Height is 0 when no child is visible.
    return rowH ? y + rowH : 0;
  }
  int hGap_, vGap_;
};

}  // namespace

QString fileSizeText(const QString &path) {
  const QFileInfo info(path);
  if (!info.exists() || !info.isFile()) return QStringLiteral("?");
  const qint64 length = info.size();
  if (length < 0) return QStringLiteral("?");
  // Above 1,048,575 bytes the size is shown in megabytes to one decimal: 1,572,864 bytes gives
  // "1.5 Mo".
  if (length > 0xFFFFF) return QString::number(double(length) / 1024 / 1024, 'f', 1) + QStringLiteral(" Mo");
  // Rounds up to whole kilobytes: 2,000 bytes gives (2000+1023)/1024 = 2 Ko, and 0 bytes gives "0
  // Ko".
  return QString::number((length + 1023) / 1024) + QStringLiteral(" Ko");
}

AttachmentChips::AttachmentChips(QWidget *parent) : QWidget(parent) {
  flow_ = new FlowBox(8, 6, this);
  flow_->setObjectName(QStringLiteral("composerChips"));
  flow_->setContentsMargins(18, 6, 18, 6);
  auto *box = new QVBoxLayout(this);
  box->setContentsMargins(18, 6, 18, 8);
  box->addWidget(flow_);
  setObjectName(QStringLiteral("composerChipsHolder"));
  hide();
}

void AttachmentChips::setFiles(const QStringList &paths) {
  // Direct children only, so only chips are found, not their labels and buttons; hiding first
  // takes them out of arrange at once.
  for (QWidget *old : flow_->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
    old->hide();
    old->deleteLater();
  }
  const QColor cyan = Accent::cyan();
  for (int i = 0; i < paths.size(); ++i) {
    const QString path = paths.at(i);
    auto *chip = new QFrame(flow_);
    chip->setObjectName(QStringLiteral("composerChip"));
    auto *row = new QHBoxLayout(chip);
    row->setContentsMargins(8, 2, 2, 2);
    row->setSpacing(6);
    auto *mark = new QLabel(chip);
    mark->setPixmap(iconPixmap(QStringLiteral("description"), cyan, 18, devicePixelRatioF()));
    // Plain text, so a file name is never read as markup.
    auto *label = new QLabel(QFileInfo(path).fileName() + QStringLiteral("  \u00B7  ") + fileSizeText(path), chip);
    label->setObjectName(QStringLiteral("composerChipText"));
    label->setTextFormat(Qt::PlainText);
    label->setFont(uiFont(12.5));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(Accent::text(themeColors()))));
    auto *remove = new RoundButton(QStringLiteral("close"), 24, 16, chip);
    remove->setObjectName(QStringLiteral("composerChipRemove"));
    remove->setCursor(Qt::PointingHandCursor);
    // i is captured by value: the chip's position in this call's paths.
    connect(remove, &QAbstractButton::clicked, this, [this, i] { Q_EMIT removeClicked(i); });
    row->addWidget(mark);
    row->addWidget(label);
    row->addWidget(remove);
    chip->show();
  }
  setVisible(!paths.isEmpty());
  // updateGeometry in relayout makes the parent layout ask again for the height needed for the new
  // chip count.
  static_cast<FlowBox *>(flow_)->relayout();
}

}  // namespace velun::ui
