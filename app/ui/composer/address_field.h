#pragma once
// The composer's address line: a borderless field that offers, under itself, the addresses of
// the listed messages that hold what is being typed.
#include <QWidget>

class QLineEdit;
class QListWidget;

namespace velun::ui {

class AddressField : public QWidget {
  Q_OBJECT
 public:
  explicit AddressField(QWidget *parent = nullptr);
  QLineEdit *edit() const { return edit_; }
  QListWidget *suggestions() const { return list_; }
  // Puts a suggestion in place of the address being typed.
  void choose(const QString &suggestion);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void suggest();
  QLineEdit *edit_;
  QListWidget *list_;
};

}  // namespace velun::ui
