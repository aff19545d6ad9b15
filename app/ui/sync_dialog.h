#pragma once
// The sync-with-phone dialog: a QR code of a short-lived exchange with the phone app, its
// countdown, the outcome, and on Windows the firewall rule that lets the phone reach us.
#include "app/sync/qr_sync.h"
#include "app/ui/common/clock.h"
#include "app/ui/common/overlay.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPixmap>
#include <QStackedWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPushButton;

namespace velun::ui {

// A text as a QR code (libqrencode: smallest version that fits, level H), painted with round
// modules and round finder patterns in dark blue, the logo in the middle; the ground is left
// transparent for the white panel behind it.
class QrCode : public QWidget {
 public:
  static constexpr int kSize = 260;
  static constexpr int kMargin = 10;
  static constexpr int kLogo = 54;

  explicit QrCode(QWidget *parent = nullptr);
  // False when the text cannot be encoded; the code is then empty.
  bool setText(const QString &text);
  void clear();

  int modulesPerSide() const { return width_; }
  bool dark(int x, int y) const { return modules_[size_t(y) * size_t(width_) + size_t(x)] != 0; }
  QRectF moduleRect(int x, int y) const;
  // Modules under this rectangle are left out for the logo.
  QRectF logoRect() const;
  // Part of one of the three finder patterns (7 × 7 in the corners).
  bool inFinder(int x, int y) const;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  int width_ = 0;
  std::vector<unsigned char> modules_;  // 1 = dark, row by row
};

// How the dialog reaches the outside; tests replace parts of it.
struct SyncDialogOptions {
  // Starts a session; SyncServer::start unless replaced.
  std::function<QCoro::Task<std::unique_ptr<SyncServer>>()> startServer;
  // The rule is for the Windows firewall: elsewhere the control is not offered.
#ifdef _WIN32
  bool offerFirewall = true;
#else
  bool offerFirewall = false;
#endif
  // The program the rule names; "" = the running program, resolved.
  QString programPath;
  // The outer PowerShell may wait on the elevation prompt this long.
  std::chrono::milliseconds firewallTimeout{std::chrono::minutes(10)};
};

// Shown by the shell as an ordinary dialog (a click beside it closes it). Closing it in any way
// stops the countdown and the session; accounts already received stay.
class SyncDialog : public Overlay {
  Q_OBJECT

 public:
  enum class View { Waiting, Error, Done, Expired, Qr };
  static constexpr int kValiditySeconds = 120;

  SyncDialog(QWidget *host, Clock &clock, SyncDialogOptions options = {});
  ~SyncDialog() override;

  View view() const;
  SyncServer *server() const { return server_.get(); }
  int remaining() const { return remaining_; }
  bool firewallBusy() const { return firewallBusy_; }

 private:
  QCoro::Task<void> start();
  QCoro::Task<void> allowFirewall();
  void onExchange(const SyncOutcome &outcome);
  void startCountdown();
  void cancelCountdown();
  void tick();
  void shutDown();
  void rebuild();
  void buildPages();
  void buildHeader();
  QWidget *buildWaitingPage();
  QWidget *buildErrorPage();
  QWidget *buildDonePage();
  QWidget *buildExpiredPage();
  QWidget *buildQrPage();
  // "Nouveau QR code": starts again.
  QPushButton *newCodeButton(QWidget *page, const char *name);

  Clock *clock_;
  SyncDialogOptions options_;

  std::unique_ptr<SyncServer> server_;
  std::optional<QString> error_;
  std::optional<QString> done_;
  std::optional<QString> plainWarning_;
  int remaining_ = kValiditySeconds;
  QPointer<QObject> countdown_;  // the periodic tick lives while this does
  bool firewallBusy_ = false;
  bool closed_ = false;
  quint64 startCount_ = 0;  // only the newest start may install its session

  QStackedWidget *pages_ = nullptr;
  QWidget *waitingPage_ = nullptr, *errorPage_ = nullptr, *donePage_ = nullptr, *expiredPage_ = nullptr,
          *qrPage_ = nullptr;
  QrCode *qr_ = nullptr;
  QLabel *errorText_ = nullptr, *doneText_ = nullptr, *doneWarning_ = nullptr;
  QLabel *countdownText_ = nullptr;
  QAbstractButton *firewall_ = nullptr;
};

// The running program's own file, links resolved: the program the firewall rule is for.
QString runningProgramPath();

}  // namespace velun::ui
