/*
 * Keeps one shared file-dialog service, set by setImageDialogs, and lets pickImage ask it for a
 * single picture file. The request uses a translated title and one filter over six image
 * extensions. pickImage awaits the dialog's answer; when no service has been set, it yields no
 * path and shows nothing.
 */
#include "app/ui/pick_image.h"

#include "app/settings.h"
#include "platform/plugins/file_dialogs.h"

namespace velun::ui {

namespace {
// The function-local static is the one slot that setImageDialogs writes and pickImage reads. It
// starts null, so a pick made before any set returns none.
platform::plugins::FileDialogs *&dialogs() {
  static platform::plugins::FileDialogs *d = nullptr;
  return d;
}

// Outside the coroutine: g++ 12 cannot keep QStringLiteral's arrays in a coroutine frame.
QList<platform::plugins::FileFilter> imageFilters() {
  platform::plugins::FileFilter images;
  images.label = QStringLiteral("Images");  // the same in both languages
  images.extensions = QStringList{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                  QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("bmp")};
  return {images};
}

QString dialogTitle() { return velun::tr(QStringLiteral("Choisir une image"), QStringLiteral("Choose a picture")); }

}  // namespace

void setImageDialogs(platform::plugins::FileDialogs *d) { dialogs() = d; }

QCoro::Task<std::optional<QString>> pickImage() {
  platform::plugins::FileDialogs *d = dialogs();
  if (!d) co_return std::nullopt;
  const std::optional<QString> chosen = co_await d->openFile(dialogTitle(), imageFilters());
  co_return chosen;
}

}  // namespace velun::ui
