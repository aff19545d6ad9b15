#pragma once
// The one exception type of the mail component. Its texts are normalised: the hub sorts
// failures by keywords, so a text never carries a host name, a credential or Qt's own wording.
#include <QString>
#include <stdexcept>

namespace platform::mail {

class MailError : public std::runtime_error {
 public:
  enum class Kind {
    Auth,         // the server refused the login: text is the server's own
    Timeout,      // "timed out"
    Lookup,       // "lookup failed"
    Socket,       // "socket: connection refused", "socket: connection closed", ...
    Certificate,  // "certificate verification failed: name mismatch" / ": untrusted" / ": expired"
    Protocol,     // a malformed or oversized answer, a broken upgrade
    Refused,      // the server answered NO/BAD to a command: text is the server's own
    Unsupported,  // the protocol or the server cannot do this
  };

  MailError(Kind kind, const QString &text);
  Kind kind() const { return kind_; }
  QString text() const { return text_; }

  static MailError timedOut();
  static MailError lookupFailed();
  static MailError connectionRefused();
  static MailError connectionClosed();

 private:
  Kind kind_;
  QString text_;
};

}  // namespace platform::mail
