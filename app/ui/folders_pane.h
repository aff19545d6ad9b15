#pragma once
// The left pane: the unified inbox and the other unified views, then each account with its
// connection state and last error and, unfolded, its folders; emptying Spam and Trash; the
// account menu. Rows are long-lived widgets that sync() updates in place.
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/mail/mail_hub.h"

class QEnterEvent;
class QLabel;
class QMenu;
class QMouseEvent;
class QResizeEvent;
class QTimer;
class QPushButton;
class QVBoxLayout;

namespace velun::ui {

class AppsButton;
class ShellState;
class RoundButton;

// One row of the pane: an icon or an account avatar with its state dot, the label, an error
// line, a badge and trailing buttons.
class FolderRow : public QWidget {
  Q_OBJECT
 public:
  explicit FolderRow(QWidget *parent = nullptr);

  struct Look {
    QString label;
    QString error;           // "" = none
    QString icon;            // icon name, "" = none (account rows show the avatar)
    AccountPtr avatar;       // account rows
    bool selected = false;
    int count = 0;
    int indent = 0;
    QColor dot;              // invalid = none
  };
  void setLook(Look look);
  const Look &look() const { return look_; }
  bool hovered() const { return hover_; }
  // Trailing buttons; those marked hoverOnly show only while the pointer is over the row.
  void addTrailing(QWidget *w, bool hoverOnly);
  std::function<void()> onTap;
  std::function<void(QPoint globalPos)> onMenu;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *) override;
  void enterEvent(QEnterEvent *) override;
  void leaveEvent(QEvent *) override;
  void mousePressEvent(QMouseEvent *) override;
  void mouseReleaseEvent(QMouseEvent *) override;
  void resizeEvent(QResizeEvent *) override;

 private:
  void place();
  void showTrailing();
  void setHover(bool hover);

  Look look_;
  bool hover_ = false;
  double hoverMix_ = 0;
  QVariantAnimation fade_;
  QList<QPair<QWidget *, bool>> trailing_;
  QTimer *longPress_;
  bool longPressed_ = false;
};

// The picture near the foot of the pane: as wide as the pane, its height in proportion, its
// corners rounded.
class SidePicture : public QWidget {
 public:
  explicit SidePicture(QWidget *parent = nullptr);
  // Loads the picture when the path changed; hidden while there is none.
  void setPath(const QString &path);
  const QString &path() const { return path_; }
  const QPixmap &picture() const { return picture_; }
  bool hasHeightForWidth() const override { return !picture_.isNull(); }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *) override;

 private:
  QString path_;
  QPixmap picture_;
};

class FoldersPane : public QWidget {
  Q_OBJECT
 public:
  FoldersPane(ShellState &state, QWidget *parent = nullptr);
  ~FoldersPane() override;
  void sync();

  // For tests.
  FolderRow *row(const QString &id) const { return rows_.value(id); }  // "all", "account:<id>", "box:<id>:<path>"
  QStringList rowIds() const { return order_; }
  QWidget *unifiedButton(MailboxFlag flag) const;
  QPushButton *addAccountButton() const { return addFilled_; }
  AppsButton *appsButton() const { return apps_; }
  SidePicture *sidePicture() const { return side_; }
  RoundButton *chevron(const QString &accountId) const;
  RoundButton *gear(const QString &accountId) const;
  RoundButton *broom(const QString &accountId, const QString &path) const;
  bool unfolded(const QString &accountId) const;
  QMenu *openAccountMenu(AccountPtr account, QPoint globalPos);
  // Confirms, then empties the account's Trash or Spam.
  static QCoro::Task<void> emptyFolder(QPointer<FoldersPane> self, AccountPtr account, MailboxFlag flag);

 protected:
  void paintEvent(QPaintEvent *) override;

 private:
  FolderRow *takeRow(const QString &id);
  void syncUnified(const MailView &view);
  void syncAccount(const AccountPtr &account, const MailView &view, QStringList &order);
  void toggleFold(const QString &accountId);
  static QCoro::Task<void> runMenu(QPointer<FoldersPane> self, AccountPtr account, QString value);

  ShellState &state_;
  QVBoxLayout *rowsLayout_;
  QWidget *content_;
  QHash<QString, FolderRow *> rows_;
  QStringList order_;
  QHash<quint32, RoundButton *> unified_;  // by flag
  QLabel *accountsHeader_;
  RoundButton *addAccount_;
  QPushButton *addFilled_;
  SidePicture *side_;
  AppsButton *apps_;
  QSet<QString> expanded_;
  // Accounts folded by the user while they are the current view's account.
  QSet<QString> collapsed_;
};

}  // namespace velun::ui
