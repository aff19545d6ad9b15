#pragma once
// A real gnome-keyring the test drives itself: its own D-Bus session (no service is started
// behind the test's back), the daemon started and stopped on demand, its login keyring locked
// and unlocked, and a scripted stand-in for the desktop's unlock prompt (gcr's mock prompter,
// which gnome-keyring is pointed at). Make it before anything in the process talks to D-Bus.
#include <QByteArray>
#include <QString>
#include <memory>

class QProcess;

namespace testsupport {

class KeyringSession {
 public:
  static constexpr const char *kPassword = "test-password";

  KeyringSession();
  ~KeyringSession();
  KeyringSession(const KeyringSession &) = delete;
  KeyringSession &operator=(const KeyringSession &) = delete;

  // The bus and the prompter are up; false (with why()) when this machine lacks a piece.
  bool ready() const { return ready_; }
  QString why() const { return why_; }

  // Starts gnome-keyring-daemon; `unlock` creates or unlocks the login keyring with kPassword,
  // else it stays as on disk (locked, when there is one). Waits until it serves the bus.
  bool startDaemon(bool unlock);
  // Stops it; the Secret Service is then gone from the bus until the next start.
  void stopDaemon();
  // Locks every collection, as the desktop does on idle or on request.
  bool lockAll();
  // Unlocks them as the desktop's keyring manager would, through a prompt: script its answer
  // first. True when something was unlocked.
  bool unlockAll();
  // Master-key items of the app, locked ones included; -1 when the search fails.
  int masterKeyItems();

  // How the next unlock prompt is answered: with this password, or with Cancel.
  void answerPrompt(const QByteArray &password);
  void cancelPrompt();
  // The prompt shows only after this long: the app must keep running meanwhile.
  void delayPrompt(int ms);
  // An answer scripted above was not used yet.
  bool promptPending() const;

 private:
  void forgetServiceProxy();

  QString dir_;
  std::unique_ptr<QProcess> bus_;
  std::unique_ptr<QProcess> daemon_;
  QByteArray prompter_;
  bool ready_ = false;
  QString why_;
};

}  // namespace testsupport
