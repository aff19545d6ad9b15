#pragma once
// The maker's family of apps: the table of apps, the button at the foot of the folders pane, the
// page that lists them with a way to the Store, and the update check that wraps the shell and,
// once per run, offers the installer of a newer version.
#include "app/ui/common/hover_button.h"
#include "app/ui/common/overlay.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <optional>

class QGraphicsDropShadowEffect;
class QLabel;
class QScrollArea;
class QVariantAnimation;

namespace platform::plugins {
class UrlOpener;
}

namespace velun::ui {

class Clock;

struct VelunApp {
  QString id;  // also the picture's name: assets/apps/<id>.png
  QString nameFr;
  QString nameEn;
  QString storeId;  // the Store product id (12 characters), "" when not in the Store
  QString descFr;
  QString descEn;
};

// The eight apps in the order they are shown; this app, "mail", is the last.
const QList<VelunApp> &allApps();

// Opens addresses with the desktop's handler; the start-up sets the host's. Null: nothing opens.
void setUrlOpener(platform::plugins::UrlOpener *opener);
platform::plugins::UrlOpener *urlOpener();

// Hands the Store page of a product to the desktop; the outcome is not looked at.
void openStorePage(const QString &storeId);

// The picture at the foot of the folders pane that opens the apps page.
class AppsButton : public HoverButton {
  Q_OBJECT
 public:
  AppsButton(QString appId, bool english, QWidget *parent = nullptr);
  const QString &appId() const { return appId_; }
  bool english() const { return english_; }
  // The pane follows the settings: a new language changes the picture and the tooltip.
  void setEnglish(bool english);
  // Where the page opens (the whole window); null: this button's window.
  void setDialogHost(QWidget *host) { host_ = host; }
  bool hover() const { return hovered(); }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void hoverChanged() override;

 private:
  void applyLanguage();
  void lift(double t);

  QString appId_;
  bool english_;
  QPixmap picture_;
  QPointer<QWidget> host_;
  QGraphicsDropShadowEffect *shadow_;
  QVariantAnimation *animation_;
  double lift_ = 0;  // 0 at rest, 1 under the pointer
};

// The apps page: a header and the rows of allApps, each with its action. Its texts keep to the
// language it was opened with.
class AppsPage : public Overlay {
  Q_OBJECT
 public:
  AppsPage(QWidget *host, QString appId, bool english);
  const QString &appId() const { return appId_; }
  bool english() const { return english_; }
  QScrollArea *list() const { return list_; }
  // The action control of a row: installed, download from the Store, or coming soon.
  QWidget *_action(const VelunApp &app);

  static constexpr int kMaxWidth = 820;
  static constexpr int kEdge = 32;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void fit();
  QString pick(const QString &en, const QString &fr) const { return english_ ? en : fr; }

  QString appId_;
  bool english_;
  QWidget *header_;
  QScrollArea *list_;
};

// Opens the apps page over `context` (the window) and completes when it closes.
QCoro::Task<void> showAppsPage(QWidget *context, bool english);

// ---- update check ----

// The maker's download site, a setting of the product.
inline constexpr char kDownloadSite[] = "https://www.velun.fr";

struct UpdateCheckOptions {
  QUrl site;            // empty: kDownloadSite
  QString programPath;  // empty: the running program's file
  Clock *clock = nullptr;  // null: the system clock
  std::chrono::milliseconds delay{3000};
  // For the connection and for the answer; Qt's transfer time-out covers both, since it
  // restarts with every byte that moves.
  std::chrono::milliseconds timeout{8000};
  // The whole request, however the bytes trickle in; on `clock`.
  std::chrono::milliseconds limit{30000};
};

// Whether the program at that path was installed from the Store (any mix of capitals).
bool isStoreInstall(const QString &programPath);
bool isStoreInstall();
// The value of "ProductVersion" in the program file's version block, up to its first "+",
// trimmed; none when the file cannot be read or has no such key. Read off the event loop.
QCoro::Task<std::optional<QString>> ownVersion(QString programPath = QString());
// Whether the dotted version `latest` is above `own`, on their first four numbers.
bool isNewer(const QString &latest, const QString &own);
// The address of an app's installer on the download site.
QUrl installerUrl(const QString &appId = QStringLiteral("mail"));
// The versions file on the download site; none when the site is neither HTTPS nor loopback HTTP.
std::optional<QUrl> versionsUrl(const QUrl &site);

// Shows its child unchanged. The first one made in a run (outside a Store install) schedules
// the check: after the delay it asks the site for the current versions and, when this app has a
// newer one, offers its installer over the window.
class VelunUpdateCheck : public QWidget {
  Q_OBJECT
 public:
  VelunUpdateCheck(QString appId, std::function<bool()> isEnglish, QWidget *parent = nullptr);
  void setChild(QWidget *child);
  QWidget *child() const { return child_; }
  const QString &appId() const { return appId_; }
  bool isEnglish() const { return isEnglish_ ? isEnglish_() : true; }

  // Every failure ends it without a trace.
  static QCoro::Task<void> _check(QPointer<VelunUpdateCheck> self);
  // The new-version dialog; completes when it has closed.
  static QCoro::Task<void> _ask(QPointer<VelunUpdateCheck> self, QString latest, QString own);

  // Whether this run has scheduled its check.
  static bool scheduled();
  // Seams for tests: the options, and a run that has scheduled nothing yet.
  static void setOptionsForTesting(UpdateCheckOptions options);
  static void resetForTesting();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  QString appId_;
  std::function<bool()> isEnglish_;
  QPointer<QWidget> child_;
};

// The new-version dialog: lies above everything on its window, even dialogs opened after it.
class NewVersionDialog : public Overlay {
  Q_OBJECT
 public:
  NewVersionDialog(QWidget *host, bool english, const QString &name, const QString &latest, const QString &own);
  QLabel *text() const { return text_; }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QLabel *text_;
};

inline const QString kDownload = QStringLiteral("download");

}  // namespace velun::ui
