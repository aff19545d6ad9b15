/*
 * Lets a widget region take drops of local files from the desktop. enableDrops puts a RegionFilter
 * on the region as an event filter, and the filter reports drag enter, leave and drop to the
 * caller's handlers. A drag is taken only when every address in it is a local file. QtFileDrop
 * keeps one filter per region in a hash, and enabling a region again first removes its old filter.
 */
#include "platform/plugins/file_drop.h"
#include "platform/plugins/native_plugins.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHash>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <QWidget>

namespace platform::plugins {
namespace {

// Local files of a drag, or empty when anything in it is not a local file.
QStringList localFiles(const QMimeData *mime) {
  // The empty list also means "refuse", so a mixed drag is turned down whole: one local file plus
  // one http link gives {}.
  QStringList paths;
  if (!mime || !mime->hasUrls()) return paths;
  const QList<QUrl> urls = mime->urls();
  for (const QUrl &u : urls) {
    if (!u.isLocalFile()) return {};
    paths << u.toLocalFile();
  }
  return paths;
}

class RegionFilter final : public QObject {
 public:
  // The filter is a QObject child of the region, so it is deleted along with the region.
  RegionFilter(QWidget *region, DropHandlers handlers) : QObject(region), handlers_(std::move(handlers)) {}

  bool eventFilter(QObject *watched, QEvent *event) override {
    switch (event->type()) {
      case QEvent::DragEnter: {
        auto *e = static_cast<QDragEnterEvent *>(event);
        // Returning false leaves the event unaccepted and passes it on, so the drag is refused
        // here.
        if (localFiles(e->mimeData()).isEmpty()) return false;
        e->acceptProposedAction();
        if (handlers_.entered) handlers_.entered();
        return true;
      }
      case QEvent::DragMove: {
        auto *e = static_cast<QDragMoveEvent *>(event);
        if (localFiles(e->mimeData()).isEmpty()) return false;
        e->acceptProposedAction();
        return true;
      }
      case QEvent::DragLeave:
        if (handlers_.exited) handlers_.exited();
        return true;
      case QEvent::Drop: {
        auto *e = static_cast<QDropEvent *>(event);
        const QStringList paths = localFiles(e->mimeData());
        if (paths.isEmpty()) return false;
        e->acceptProposedAction();
        // The drop ends the hover, so exited runs first and dropped then gets the paths.
        if (handlers_.exited) handlers_.exited();
        if (handlers_.dropped) handlers_.dropped(paths);
        return true;
      }
      default:
        return QObject::eventFilter(watched, event);
    }
  }

 private:
  DropHandlers handlers_;
};

class QtFileDrop final : public FileDrop {
 public:
  void enableDrops(QWidget *region, DropHandlers handlers) override {
    if (!region) return;
    // Removing any earlier filter keeps one filter per region, and the new handlers replace the
    // old ones.
    disableDrops(region);
    auto *filter = new RegionFilter(region, std::move(handlers));
    region->setAcceptDrops(true);
    region->installEventFilter(filter);
    filters_.insert(region, filter);
  }
  void disableDrops(QWidget *region) override {
    // take also drops the hash entry. The QPointer is null when the region has died and taken its
    // child filter with it, and then nothing is touched.
    QPointer<RegionFilter> filter = filters_.take(region);
    if (!filter) return;
    region->removeEventFilter(filter);
    region->setAcceptDrops(false);
    // The filter is deleted here because otherwise it would live on until its region dies.
    delete filter.data();
  }

 private:
  // The filters are children of their regions and die with them.
  QHash<QWidget *, QPointer<RegionFilter>> filters_;
};

}  // namespace

void registerFileDrop(PluginRegistrar *registrar) {
  if (registrar) registrar->addPlugin(std::make_unique<QtFileDrop>());
}

}  // namespace platform::plugins
