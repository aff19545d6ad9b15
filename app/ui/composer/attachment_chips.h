#pragma once
// The composer's attachments as chips that wrap onto new rows: the file's name and size, and a
// button that removes it. Hidden while there is none.
#include <QStringList>
#include <QWidget>

namespace velun::ui {

// The size text of a file: "1.5 Mo" from 1,048,576 bytes, else whole "Ko" rounded up; "?" when
// it cannot be read (missing, a folder).
QString fileSizeText(const QString &path);

class AttachmentChips : public QWidget {
  Q_OBJECT
 public:
  explicit AttachmentChips(QWidget *parent);
  // One chip per path, in order.
  void setFiles(const QStringList &paths);

 Q_SIGNALS:
  void removeClicked(int index);

 private:
  QWidget *flow_;
};

}  // namespace velun::ui
