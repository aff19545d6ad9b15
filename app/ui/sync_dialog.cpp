/*
 * Shows a modal overlay that pairs the phone: it starts a sync server, draws the server's URL as a
 * QR code and counts its validity down second by second. view() picks the page from state alone:
 * error, waiting (no server), done, expired or QR. rebuild() pushes every text and the firewall
 * button's busy state into the widgets. start() can run again from the retry buttons or after a
 * firewall rule is added, and a counter of starts lets an older run see it has been replaced.
 * closed_ makes shutDown act once, whether it comes from the answered signal or the destructor.
 */
#include "app/ui/sync_dialog.h"

#include "app/settings.h"
#include "app/ui/common/progress_ring.h"
#include "app/ui/common/round_button.h"
#include "app/ui/theme.h"
#include "platform/mail/net/run_detached.h"
#include "platform/os/process.h"
#include "platform/os/windows_commands.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTimer>
#include <qrencode.h>

namespace velun::ui {

namespace {

constexpr QRgb kInk = 0xFF0A1A3A;
constexpr QRgb kErrorRed = 0xFFFF5252;
constexpr int kCardRadius = 16;  // the overlay card's own corners
constexpr int kDialogWidth = 520;
constexpr int kCardPadding = 24;

// Plain text format stops label text from being read as rich text; lines wrap and centre.
QLabel *textLabel(QWidget *parent, qreal px, int weight, const QColor &color) {
  auto *label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter);
  label->setFont(uiFont(px, weight));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

QLabel *iconLabel(QWidget *parent, const QString &name, const QColor &color, int px) {
  auto *label = new QLabel(parent);
  // The pixmap is made at the parent's device pixel ratio so it stays sharp on scaled screens.
  label->setPixmap(iconPixmap(name, color, px, parent->devicePixelRatioF()));
  label->setFixedSize(px, px);
  return label;
}

// The white ground the phone's camera reads the code against, rounded like the card.
class RoundedPanel : public QWidget {
 public:
  RoundedPanel(QColor color, QWidget *parent) : QWidget(parent), color_(color) {}

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
    p.fillPath(path, color_);
  }

 private:
  QColor color_;
};

// A text button whose text may wrap onto a second line; its icon turns into a spinner while busy.
class IconTextButton : public QPushButton {
 public:
  // Icon size, icon-to-text gap and padding in pixels, used by both sizing and painting.
  static constexpr int kIcon = 18, kGap = 8, kPadX = 16, kPadY = 8;

  IconTextButton(const QString &iconName, const QString &text, QWidget *parent)
      : QPushButton(parent), iconName_(iconName), label_(text) {
    setProperty("kind", QStringLiteral("text"));
    setCursor(Qt::PointingHandCursor);
    setFont(uiFont(13.5, 600));
    setAccessibleName(text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets a layout give the button a second line when the text wraps.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The spinner repaints every 40 ms while it runs.
    spin_.setInterval(40);
    connect(&spin_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  }

  void setBusy(bool busy) {
    busy_ = busy;
    setEnabled(!busy);
    // When hidden, the spinner waits for showEvent to start it.
    if (busy && isVisible()) spin_.start();
    if (!busy) spin_.stop();
    update();
  }
  bool busy() const { return busy_; }
  const QString &label() const { return label_; }

  QSize sizeHint() const override {
    // The width fits the label on one line: 300 px of text gives 32+18+8+300+1=359.
    const int w = 2 * kPadX + kIcon + kGap + fontMetrics().horizontalAdvance(label_) + 1;
    return {w, heightForWidth(w)};
  }
  // At least 80 px are left for text; anything narrower wraps.
  QSize minimumSizeHint() const override { return {2 * kPadX + kIcon + kGap + 80, 36}; }
  bool hasHeightForWidth() const override { return true; }
  // At least as high as the style's corner radius needs (18 on each side).
  int heightForWidth(int w) const override { return std::max(36, std::max(kIcon, textBounds(w).height()) + 2 * kPadY); }

 protected:
  void showEvent(QShowEvent *event) override {
    QPushButton::showEvent(event);
    if (busy_) spin_.start();
  }
  void hideEvent(QHideEvent *event) override {
    QPushButton::hideEvent(event);
    spin_.stop();
  }

  // The style draws only the bevel; the icon and wrapped text are drawn here as one centred block.
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    option.icon = QIcon();
    style()->drawControl(QStyle::CE_PushButtonBevel, &option, &p, this);

    const QRect text = textBounds(width());
    const int block = kIcon + kGap + text.width();
    // The block is centred but never closer than kPadX to the left edge.
    const int left = std::max(kPadX, (width() - block) / 2);
    QColor ink = palette().color(QPalette::ButtonText);
    // A disabled button, as while busy, draws at 60% ink opacity.
    if (!isEnabled()) ink = withOpacity(ink, 0.6);
    const QRectF iconRect(left, (height() - kIcon) / 2.0, kIcon, kIcon);
    if (busy_) {
      paintProgressRing(p, iconRect.adjusted(1, 1, -1, -1), ink, 2);
    } else {
      p.drawPixmap(iconRect.topLeft(), iconPixmap(iconName_, ink, kIcon, devicePixelRatioF()));
    }
    p.setPen(ink);
    p.setFont(font());
    p.drawText(QRect(left + kIcon + kGap, (height() - text.height()) / 2, text.width(), text.height()),
               Qt::TextWordWrap | Qt::AlignHCenter, label_);
  }

 private:
  QRect textBounds(int w) const {
    // At least 40 px of room even when very narrow; the 10000 height leaves the wrapped text
    // unbounded.
    const int room = std::max(40, w - 2 * kPadX - kIcon - kGap);
    return fontMetrics().boundingRect(QRect(0, 0, room, 10000), Qt::TextWordWrap | Qt::AlignHCenter, label_);
  }

  QString iconName_, label_;
  bool busy_ = false;
  QTimer spin_;
};

// A page whose content sits in the middle of the space the tallest page takes.
QVBoxLayout *centredPage(QWidget *page) {
  // The stretch above pairs with the one callers add below, centring the content in the height the
  // stack gives every page.
  auto *layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addStretch(1);
  return layout;
}

QStringList toQStrings(const std::vector<std::u16string> &list) {
  QStringList out;
  for (const std::u16string &s : list) out << QString::fromStdU16String(s);
  return out;
}

}  // namespace

// ---- QR code ----

QrCode::QrCode(QWidget *parent) : QWidget(parent) {
  // The widget has a fixed kSize square; moduleRect scales any code width into it.
  setFixedSize(kSize, kSize);
  setAccessibleName(QStringLiteral("qr code"));
}

bool QrCode::setText(const QString &text) {
  // Cleared first so a failed encoding leaves nothing drawn.
  clear();
  QByteArray utf8 = text.toUtf8();
  // Version 0 lets libqrencode pick the smallest version that fits; level H correction keeps the
  // code readable with its centre under the logo.
  QRcode *code = QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_H, QR_MODE_8, 1);
  utf8.fill('\0');  // the text carries the session key
  if (!code) return false;
  width_ = code->width;
  modules_.resize(size_t(width_) * size_t(width_));
  // In libqrencode's output the lowest bit of each byte marks a dark module.
  for (size_t i = 0; i < modules_.size(); ++i) modules_[i] = code->data[i] & 1;
  QRcode_free(code);
  update();
  return true;
}

void QrCode::clear() {
  // The old modules are zeroed before release.
  std::fill(modules_.begin(), modules_.end(), 0);
  modules_.clear();
  width_ = 0;
  update();
}

QRectF QrCode::moduleRect(int x, int y) const {
  // Each module's side is the inner area divided by the module count; e.g. 264 px for 33 modules
  // gives 8 px.
  const qreal m = qreal(kSize - 2 * kMargin) / width_;
  return {kMargin + x * m, kMargin + y * m, m, m};
}

QRectF QrCode::logoRect() const {
  // The logo is centred in the widget.
  const qreal at = (kSize - kLogo) / 2.0;
  return {at, at, qreal(kLogo), qreal(kLogo)};
}

bool QrCode::inFinder(int x, int y) const {
  // The three 7×7 finder patterns sit top-left, top-right and bottom-left; at width 25, far is 18.
  const int far = width_ - 7;
  return (x < 7 && y < 7) || (x >= far && y < 7) || (x < 7 && y >= far);
}

void QrCode::paintEvent(QPaintEvent *) {
  // With no code set, nothing is drawn.
  if (width_ == 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QColor ink = QColor::fromRgba(kInk);
  const QRectF logo = logoRect();
  const QRectF cleared = logo.adjusted(-2, -2, 2, 2);
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  for (int y = 0; y < width_; ++y)
    for (int x = 0; x < width_; ++x) {
      // Finder modules are drawn below as rings, and modules touching the logo's area plus 2 px
      // are left out.
      if (!dark(x, y) || inFinder(x, y)) continue;
      const QRectF r = moduleRect(x, y);
      if (r.intersects(cleared)) continue;
      p.drawEllipse(r);
    }
  // Finder patterns as a ring with a dot: the ring on the outer modules, the dot over the 3 × 3 core.
  const qreal m = moduleRect(0, 0).width();
  for (const QPoint corner : {QPoint(0, 0), QPoint(width_ - 7, 0), QPoint(0, width_ - 7)}) {
    // The box spans the pattern's 7×7 modules.
    const QRectF box = moduleRect(corner.x(), corner.y()).united(moduleRect(corner.x() + 6, corner.y() + 6));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ink, m));
    // A pen m wide, inset by m/2, keeps the ring on the outer module ring.
    p.drawEllipse(box.adjusted(m / 2, m / 2, -m / 2, -m / 2));
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    // Inset by 2m, the dot covers the 3×3 core.
    p.drawEllipse(box.adjusted(2 * m, 2 * m, -2 * m, -2 * m));
  }
  static const QPixmap picture(assetsDir() + QStringLiteral("/logo.png"));
  p.drawPixmap(logo, picture, QRectF(picture.rect()));
}

// ---- dialog ----

QString runningProgramPath() {
  // The canonical path resolves links; when that fails and comes back empty, the raw path is used.
  const QString path = QCoreApplication::applicationFilePath();
  const QString resolved = QFileInfo(path).canonicalFilePath();
  return QDir::toNativeSeparators(resolved.isEmpty() ? path : resolved);
}

SyncDialog::SyncDialog(QWidget *host, Clock &clock, SyncDialogOptions options)
    : Overlay(host, true, kDialogWidth - 2 * kCardPadding), clock_(&clock), options_(std::move(options)) {
  setObjectName(QStringLiteral("syncDialog"));
  buildPages();
  // Closing the overlay stops the countdown and the server through shutDown.
  connect(this, &Overlay::answered, this, &SyncDialog::shutDown);
  // The first session starts at once, detached from the caller.
  platform::mail::runDetached(start(), "synchro");
}

SyncDialog::~SyncDialog() {
  // The base class may still announce the close; this part of the object is gone by then.
  disconnect(this, &Overlay::answered, this, &SyncDialog::shutDown);
  // Stops whatever is still running if no answer came first.
  shutDown();
}

void SyncDialog::buildPages() {
  body()->setContentsMargins(0, 0, 0, 0);
  body()->setSpacing(0);
  buildHeader();
  auto *content = new QWidget(card());
  // Its height is then worked out for this width, wrapped lines included.
  content->setFixedWidth(kDialogWidth);
  auto *contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(kCardPadding, 20, kCardPadding, 22);
  pages_ = new QStackedWidget(content);
  contentLayout->addWidget(pages_);
  body()->addWidget(content);
  waitingPage_ = buildWaitingPage();
  errorPage_ = buildErrorPage();
  donePage_ = buildDonePage();
  expiredPage_ = buildExpiredPage();
  qrPage_ = buildQrPage();
  // Pages go into the stack in this order; rebuild() picks one by widget, not by index.
  for (QWidget *page : {waitingPage_, errorPage_, donePage_, expiredPage_, qrPage_}) pages_->addWidget(page);
}

void SyncDialog::buildHeader() {
  auto *header = new HeaderBand(kCardRadius, card());
  header->setObjectName(QStringLiteral("syncHeader"));
  auto *headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(20, 10, 12, 10);
  headerRow->setSpacing(12);
  headerRow->addWidget(iconLabel(header, QStringLiteral("qr_code_2"), Qt::white, 24));
  auto *title = new QLabel(velun::tr(QStringLiteral("Synchroniser avec le téléphone"), QStringLiteral("Sync with the phone")),
                           header);
  title->setObjectName(QStringLiteral("syncTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setFont(uiFont(17, 700));
  QPalette titlePalette = title->palette();
  titlePalette.setColor(QPalette::WindowText, Qt::white);
  title->setPalette(titlePalette);
  headerRow->addWidget(title, 1);
  auto *close = new RoundButton(QStringLiteral("close"), 36, 20, header);
  close->setObjectName(QStringLiteral("syncClose"));
  close->setIconColor(Qt::white);
  close->setHoverColor(withOpacity(Qt::white, 0.18));
  close->setToolTip(velun::tr(QStringLiteral("Fermer"), QStringLiteral("Close")));
  close->setAccessibleName(close->toolTip());
  connect(close, &QAbstractButton::clicked, this, [this] { finish(QString()); });
  headerRow->addWidget(close);
  body()->addWidget(header);
}

QPushButton *SyncDialog::newCodeButton(QWidget *page, const char *name) {
  QPushButton *retry = filledButton(velun::tr(QStringLiteral("Nouveau QR code"), QStringLiteral("New QR code")), page);
  retry->setObjectName(QString::fromLatin1(name));
  // Each retry starts a new session; start() stops any old one first.
  connect(retry, &QAbstractButton::clicked, this, [this] { platform::mail::runDetached(start(), "synchro"); });
  return retry;
}

QWidget *SyncDialog::buildWaitingPage() {
  auto *page = new QWidget(pages_);
  QVBoxLayout *waiting = centredPage(page);
  waiting->addWidget(new ProgressRing(40, 3, page), 0, Qt::AlignHCenter);
  waiting->addStretch(1);
  return page;
}

QWidget *SyncDialog::buildErrorPage() {
  auto *page = new QWidget(pages_);
  QVBoxLayout *error = centredPage(page);
  errorText_ = textLabel(page, 14, 500, QColor::fromRgba(kErrorRed));
  errorText_->setObjectName(QStringLiteral("syncError"));
  error->addWidget(errorText_);
  error->addWidget(newCodeButton(page, "syncErrorRetry"), 0, Qt::AlignHCenter);
  error->addStretch(1);
  return page;
}

QWidget *SyncDialog::buildDonePage() {
  const ThemeColors colors = themeColors();
  auto *page = new QWidget(pages_);
  QVBoxLayout *done = centredPage(page);
  done->addWidget(iconLabel(page, QStringLiteral("check_circle"), Accent::cyan(), 72), 0, Qt::AlignHCenter);
  doneText_ = textLabel(page, 15, 600, Accent::text(colors));
  doneText_->setObjectName(QStringLiteral("syncDone"));
  done->addWidget(doneText_);
  QLabel *note = textLabel(page, 13, 400, Accent::muted(colors));
  note->setText(velun::tr(QStringLiteral("Le téléphone a aussi reçu tous les comptes du PC."),
                          QStringLiteral("The phone also received all the PC accounts.")));
  done->addWidget(note);
  doneWarning_ = textLabel(page, 13, 500, Accent::text(colors));
  doneWarning_->setObjectName(QStringLiteral("syncPlainWarning"));
  done->addWidget(doneWarning_);
  done->addStretch(1);
  return page;
}

QWidget *SyncDialog::buildExpiredPage() {
  const ThemeColors colors = themeColors();
  auto *page = new QWidget(pages_);
  QVBoxLayout *expired = centredPage(page);
  expired->addWidget(iconLabel(page, QStringLiteral("timer_off"), Accent::muted(colors), 56), 0, Qt::AlignHCenter);
  QLabel *expiredText = textLabel(page, 15, 600, Accent::text(colors));
  expiredText->setObjectName(QStringLiteral("syncExpired"));
  expiredText->setText(velun::tr(QStringLiteral("QR code expiré."), QStringLiteral("QR code expired.")));
  expired->addWidget(expiredText);
  expired->addWidget(newCodeButton(page, "syncExpiredRetry"), 0, Qt::AlignHCenter);
  expired->addStretch(1);
  return page;
}

// The QR code and what to do with it.
QWidget *SyncDialog::buildQrPage() {
  const ThemeColors colors = themeColors();
  const QColor muted = Accent::muted(colors);
  auto *page = new QWidget(pages_);
  auto *qr = new QVBoxLayout(page);
  qr->setContentsMargins(0, 0, 0, 0);
  qr->setSpacing(10);
  auto *panel = new RoundedPanel(Qt::white, page);
  panel->setFixedSize(QrCode::kSize + 28, QrCode::kSize + 28);
  qr_ = new QrCode(panel);
  qr_->setObjectName(QStringLiteral("syncQr"));
  qr_->move(14, 14);
  qr->addWidget(panel, 0, Qt::AlignHCenter);
  countdownText_ = textLabel(page, 12.5, 400, muted);
  countdownText_->setObjectName(QStringLiteral("syncCountdown"));
  qr->addWidget(countdownText_);
  QLabel *how = textLabel(page, 14, 600, Accent::text(colors));
  how->setText(velun::tr(
      QStringLiteral("Dans l'application VELUN MAIL : Réglages → Synchroniser avec le PC, puis scannez ce code."),
      QStringLiteral("In the VELUN MAIL app: Settings → Sync with PC, then scan this code.")));
  qr->addWidget(how);
  auto *lockRow = new QHBoxLayout;
  lockRow->setSpacing(6);
  lockRow->addStretch(1);
  lockRow->addWidget(iconLabel(page, QStringLiteral("lock"), Accent::cyan(), 15));
  QLabel *lockText = textLabel(page, 12.5, 400, muted);
  lockText->setWordWrap(false);
  lockText->setText(velun::tr(QStringLiteral("Chiffré, sur votre Wi-Fi, sans passer par Internet."),
                              QStringLiteral("Encrypted, over your Wi-Fi, never through the Internet.")));
  lockRow->addWidget(lockText);
  lockRow->addStretch(1);
  qr->addLayout(lockRow);
  auto *firewall = new IconTextButton(
      QStringLiteral("shield"),
      velun::tr(QStringLiteral("Le téléphone affiche « Échec » ? Autoriser VELUN MAIL dans le pare-feu"),
                QStringLiteral("Phone says \"Failed\"? Allow VELUN MAIL in the firewall")),
      page);
  firewall->setObjectName(QStringLiteral("syncFirewall"));
  firewall->setVisible(options_.offerFirewall);
  firewall_ = firewall;
  qr->addWidget(firewall, 0, Qt::AlignHCenter);
  connect(firewall, &QAbstractButton::clicked, this, [this] {
    if (!firewallBusy_) platform::mail::runDetached(allowFirewall(), "pare-feu");
  });
  return page;
}

SyncDialog::View SyncDialog::view() const {
  // An error wins over all else; the expired view needs server_ still set, which tick() keeps.
  if (error_) return View::Error;
  if (!server_) return View::Waiting;
  if (done_) return View::Done;
  if (remaining_ <= 0) return View::Expired;
  return View::Qr;
}

void SyncDialog::rebuild() {
  switch (view()) {
    case View::Waiting: pages_->setCurrentWidget(waitingPage_); break;
    case View::Error: pages_->setCurrentWidget(errorPage_); break;
    case View::Done: pages_->setCurrentWidget(donePage_); break;
    case View::Expired: pages_->setCurrentWidget(expiredPage_); break;
    case View::Qr: pages_->setCurrentWidget(qrPage_); break;
  }
  // Every text is set on each rebuild whatever page shows; the warning shows only when set.
  errorText_->setText(error_.value_or(QString()));
  doneText_->setText(done_.value_or(QString()));
  doneWarning_->setText(plainWarning_.value_or(QString()));
  doneWarning_->setVisible(plainWarning_.has_value());
  countdownText_->setText(velun::tr(QStringLiteral("Valable encore %1 s · une seule utilisation"),
                                    QStringLiteral("Valid for %1 s · single use"))
                              .arg(remaining_));
  static_cast<IconTextButton *>(firewall_)->setBusy(firewallBusy_);
}

QCoro::Task<void> SyncDialog::start() {
  QPointer<SyncDialog> self(this);
  // mine marks this run; any later start() raises the counter, so an older run stops after its
  // awaits.
  const quint64 mine = ++startCount_;
  cancelCountdown();
  if (server_) {
    // The old server is moved out so view() shows waiting while it stops; its code is wiped at
    // once.
    std::unique_ptr<SyncServer> old = std::move(server_);
    qr_->clear();
    co_await old->stop();
    if (!self || self->closed_ || self->startCount_ != mine) co_return;
  }
  server_.reset();
  done_.reset();
  error_.reset();
  plainWarning_.reset();
  // With server_ reset, this rebuild shows the waiting page at full validity.
  remaining_ = kValiditySeconds;
  rebuild();

  std::unique_ptr<SyncServer> session;
  QString failure;
  try {
    // options_.startServer replaces the real server start when given.
    QCoro::Task<std::unique_ptr<SyncServer>> starting = options_.startServer ? options_.startServer() : SyncServer::start();
    session = co_await std::move(starting);
    // A null session and a thrown exception both end as error text.
    if (!session) failure = QStringLiteral("the sync server did not start");
  } catch (const std::exception &e) {
    failure = QString::fromUtf8(e.what());
  }
  // A closed dialog or a newer start means this session must be stopped, not shown.
  if (!self || self->closed_ || self->startCount_ != mine) {
    // Closed, or started again, meanwhile: this session must not stay open.
    if (session) co_await session->stop();
    co_return;
  }
  if (!failure.isEmpty()) {
    self->error_ = failure;
    self->rebuild();
    co_return;
  }
  // Without a QR code the session is useless, so it is stopped before the error shows.
  if (!self->qr_->setText(session->url())) {
    co_await session->stop();
    if (!self || self->closed_ || self->startCount_ != mine) co_return;
    self->error_ = velun::tr(QStringLiteral("Le QR code ne peut pas être créé."), QStringLiteral("The QR code cannot be made."));
    self->rebuild();
    co_return;
  }
  // The callback holds a QPointer, so an outcome after destruction is dropped.
  session->onDone = [self](const SyncOutcome &outcome) {
    if (self) self->onExchange(outcome);
  };
  self->server_ = std::move(session);
  self->rebuild();
  self->startCountdown();
}

void SyncDialog::onExchange(const SyncOutcome &outcome) {
  if (closed_) return;
  // Stopping the countdown keeps the done page from being replaced by the expired one.
  cancelCountdown();
  done_ = velun::tr(QStringLiteral("Synchronisé : %1 compte(s) reçu(s) du téléphone, dont %2 nouveau(x)."),
                    QStringLiteral("Synced: %1 account(s) received from the phone, %2 new."))
              .arg(outcome.received)
              .arg(outcome.added);
  // The warning appears only when some received account connects without encryption.
  if (!outcome.plainTextIds.isEmpty()) {
    plainWarning_ = velun::tr(QStringLiteral("Attention : %1 compte(s) reçu(s) se connecte(nt) sans chiffrement ; "
                                             "le mot de passe y passe en clair."),
                              QStringLiteral("Warning: %1 received account(s) connect without encryption; "
                                             "the password travels in clear text."))
                        .arg(outcome.plainTextIds.size());
  }
  rebuild();
}

void SyncDialog::startCountdown() {
  cancelCountdown();
  // Each tick runs with countdown_ as its context object, and cancelCountdown deletes that object.
  countdown_ = new QObject(this);
  clock_->after(std::chrono::seconds(1), countdown_, [this] { tick(); });
}

// Deleting through a QPointer that is already null does nothing.
void SyncDialog::cancelCountdown() { delete countdown_.data(); }

void SyncDialog::tick() {
  if (closed_) return;
  // Example: at 1 second left, this tick reaches 0, shows the expired page and stops the server.
  --remaining_;
  rebuild();
  if (remaining_ < 1) {
    cancelCountdown();
    // The session stays set (the expired view needs it) but takes no more connections.
    if (server_) platform::mail::runDetached(server_->stop(), "synchro");
    return;
  }
  // The next tick uses the same context object, so one delete still cancels it.
  clock_->after(std::chrono::seconds(1), countdown_, [this] { tick(); });
}

QCoro::Task<void> SyncDialog::allowFirewall() {
  QPointer<SyncDialog> self(this);
  // Busy disables the button and shows the spinner; the click handler also checks the flag.
  firewallBusy_ = true;
  rebuild();
  // An empty programPath means the running program's own path.
  const QString path = options_.programPath.isEmpty() ? runningProgramPath() : options_.programPath;
  // Each argument is handed over as it is: the path only ever stands inside the script's quotes.
  const QStringList arguments = toQStrings(platform::os::firewallCommandArguments(path.toStdU16String()));
  const platform::os::ProcessResult result =
      co_await platform::os::runProcess(QStringLiteral("powershell"), arguments, options_.firewallTimeout, 64 * 1024);
  if (!self || self->closed_) co_return;
  self->firewallBusy_ = false;
  // Not starting PowerShell and a failed run give different error texts.
  if (!result.started) {
    self->error_ = velun::tr(QStringLiteral("PowerShell ne peut pas être lancé."), QStringLiteral("PowerShell cannot be started."));
    self->rebuild();
    co_return;
  }
  if (!result.ok()) {
    self->error_ = velun::tr(QStringLiteral("Autorisation refusée."), QStringLiteral("Permission denied."));
    self->rebuild();
    co_return;
  }
  // This rebuild clears the busy spinner before a new session starts.
  self->rebuild();
  // The phone's earlier attempt may have spent or outlived the old code.
  co_await self->start();
}

void SyncDialog::shutDown() {
  // Runs once, whether from the answered signal or the destructor.
  if (closed_) return;
  closed_ = true;
  cancelCountdown();
  qr_->clear();
  // The server stops detached, since neither caller can wait.
  if (server_) platform::mail::runDetached(server_->stop(), "synchro");
}

}  // namespace velun::ui
