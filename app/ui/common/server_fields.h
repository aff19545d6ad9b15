#pragma once
// The pieces both account dialogs build their server fields from.
#include <QComboBox>
#include <QString>
#include <optional>

class QLineEdit;

namespace velun::ui {

// The security drop-down: its value is "ssl", "starttls" or "none".
class SecurityBox : public QComboBox {
  Q_OBJECT
 public:
  explicit SecurityBox(QWidget *parent = nullptr);
  QString value() const;
  void setValue(const QString &value);

 protected:
  void paintEvent(QPaintEvent *event) override;
};

// A port field's text as a whole number (white space around it and a sign allowed), or none when
// it is not one. Digits too many for any number read as 0, which no server has.
std::optional<qint64> portNumber(const QString &typed);
// A port that portProblem accepted, or the fallback when the text is no number.
int portOr(const QString &typed, int fallback);
// The refusal of a typed port outside 1-65535, none when both fields are acceptable (a text
// that is no number is: the dialogs then keep their fallback port).
std::optional<QString> portProblem(const QString &incoming, const QString &outgoing);

// Host, port and security of one server side by side (5 : 2 : 3), each in its outlined field.
QWidget *serverFieldsRow(QLineEdit *host, QLineEdit *port, SecurityBox *security);

// The style rules both account dialogs' cards share in the current theme: corners, labels, flat
// line edits, the password's dots (on `passwordField`, an object name) and the security list.
QString accountCardSheet(const QString &passwordField);

}  // namespace velun::ui
