#pragma once
// Runs one SMTP operation to its end and keeps how it ended, for both SMTP test binaries.
#include <QString>
#include <QCoro/QCoroTask>

#include "app/mail/smtp.h"
#include "platform/mail/mail_error.h"

namespace smtptest {

struct Outcome {
  bool ok = false;
  bool smtpError = false;  // SmtpError, else a platform failure
  QString text;
};

// Not a lambda: captures would die at the first suspension.
inline QCoro::Task<Outcome> settle(QCoro::Task<void> operation) {
  Outcome out;
  try {
    co_await operation;
    out.ok = true;
  } catch (const velun::SmtpError &e) {
    out.smtpError = true;
    out.text = e.message;
  } catch (const platform::mail::MailError &e) {
    out.text = e.text();
  }
  co_return out;
}

inline Outcome runSend(velun::SmtpSender &s, const QString &message, const QString &from, const QStringList &to) {
  return QCoro::waitFor(settle(s.send(message, from, to)));
}

inline Outcome runTest(velun::SmtpSender &s) { return QCoro::waitFor(settle(s.test())); }

}  // namespace smtptest
