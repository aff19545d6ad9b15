#pragma once
// The main window's content: the title bar, then the folders, the message list and the reader
// side by side with two splitters, and the toasts over them.
#include "app/mail/mail_hub.h"
#include "app/ui/shell_state.h"

#include <QKeySequence>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QShortcut;

namespace velun::ui {

class TitleBar;
class WindowOps;

// The vertical strip between two panes; a horizontal drag sets a width in the settings.
class PaneSplitter : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 8;
  // read: the width now; write: stores a new one (already clamped).
  PaneSplitter(std::function<double()> read, std::function<void(double)> write, double min, double max, QWidget *parent);

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  std::function<double()> read_;
  std::function<void(double)> write_;
  double min_, max_;
  std::optional<double> pressX_;
  double pressWidth_ = 0;
};

// The reader slot with no open message.
class EmptyReader : public QWidget {
  Q_OBJECT
 public:
  explicit EmptyReader(ShellState &state, QWidget *parent = nullptr);
  void sync();
  QString titleLine() const;
  QString hintLine() const;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  ShellState &state_;
};

// The area below the title bar: three panes and two splitters, placed by hand so that the
// widths never push the window's minimum size and the reader takes what is left.
class ShellPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMargin = 8;
  explicit ShellPage(QWidget *parent) : QWidget(parent) {}
  QWidget *folders = nullptr, *list = nullptr, *reader = nullptr, *empty = nullptr;
  PaneSplitter *foldersSplitter = nullptr, *listSplitter = nullptr;
  void place();

 protected:
  void resizeEvent(QResizeEvent *event) override;
};

class Shell : public QWidget {
  Q_OBJECT
 public:
  // dialogHost: the widget dialogs cover (the whole window).
  Shell(ShellState &state, WindowOps &ops, std::optional<QString> mailto, QWidget *dialogHost, QWidget *parent);
  ~Shell() override;

  ShellState &state() { return state_; }
  TitleBar *titleBar() const { return titleBar_; }
  ShellPage *page() const { return page_; }
  QWidget *foldersPane() const { return page_->folders; }
  QWidget *messageList() const { return page_->list; }
  QWidget *reader() const { return page_->reader; }
  EmptyReader *emptyReader() const;
  const std::optional<QString> &mailto() const { return mailto_; }

  // Pushes the current state into the panes in place.
  void sync();
  // A link that a later start of the program handed over: its composer opens as the argument's
  // would, so after the first frame and, without accounts, after the welcome loop.
  void handOver(QString mailto);

 protected:
  void showEvent(QShowEvent *event) override;

 private:
  void addShortcut(const QKeySequence &keys, std::function<void()> action);
  QCoro::Task<void> afterFirstFrame();

  ShellState &state_;
  std::optional<QString> mailto_;
  QStringList handedOver_;  // links that wait for the first-frame action to end
  TitleBar *titleBar_;
  ShellPage *page_;
  bool started_ = false;
  bool firstFrameDone_ = false;
};

}  // namespace velun::ui
