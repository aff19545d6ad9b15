#pragma once
// The composer's header fields, each on a labelled line: the sending account, To with the
// button that shows Cc and Bcc, Cc, Bcc and the subject.
#include <QList>
#include <QWidget>

#include "app/mail/account.h"

class QComboBox;
class QLineEdit;

namespace velun::ui {

class AddressField;

class ComposerFields : public QWidget {
  Q_OBJECT
 public:
  // `accounts` fill the From list, each with its avatar.
  ComposerFields(const QList<AccountPtr> &accounts, QWidget *parent);

  AddressField *to() const { return to_; }
  AddressField *cc() const { return cc_; }
  AddressField *bcc() const { return bcc_; }
  QLineEdit *subject() const { return subject_; }
  // Selects the account in the From list.
  void setFrom(const AccountPtr &account);
  // The Cc and Bcc lines, or the button that shows them.
  void setShowCc(bool show);

 Q_SIGNALS:
  void fromChosen(const QString &accountId);
  void showCcClicked();

 private:
  QComboBox *from_;
  AddressField *to_, *cc_, *bcc_;
  QWidget *ccButton_, *ccLine_, *bccLine_;
  QLineEdit *subject_;
};

}  // namespace velun::ui
