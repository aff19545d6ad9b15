// GLib-based headers first: they declare members named `signals`.
#include <libsecret/secret.h>

#include "tests/support/keyring_session.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <dlfcn.h>

#include "tests/support/test_support.h"

namespace testsupport {

namespace {

// gcr's mock prompter, from the library gnome-keyring itself depends on; it has no header here.
struct MockPrompter {
  const char *(*start)() = nullptr;
  // Variadic like the call it binds: property name and value pairs follow, ended by a null, which
  // answerPrompt passes as firstProperty.
  void (*expectPasswordOk)(const char *password, const char *firstProperty, ...) = nullptr;
  void (*expectPasswordCancel)() = nullptr;
  void (*setDelay)(unsigned ms) = nullptr;
  int (*expecting)() = nullptr;
  void (*stop)() = nullptr;
  // Looks up the six gcr_mock_prompter_* entry points in the library opened with RTLD_NOW, and is
  // true only when every one resolved, so a library missing any of them counts as absent. The
  // handle is kept open, so the pointers stay usable for the rest of the process.
  bool load() {
    void *lib = ::dlopen("libgcr-base-3.so.1", RTLD_NOW);
    if (!lib) return false;
    start = reinterpret_cast<decltype(start)>(::dlsym(lib, "gcr_mock_prompter_start"));
    expectPasswordOk = reinterpret_cast<decltype(expectPasswordOk)>(::dlsym(lib, "gcr_mock_prompter_expect_password_ok"));
    expectPasswordCancel =
        reinterpret_cast<decltype(expectPasswordCancel)>(::dlsym(lib, "gcr_mock_prompter_expect_password_cancel"));
    setDelay = reinterpret_cast<decltype(setDelay)>(::dlsym(lib, "gcr_mock_prompter_set_delay_msec"));
    expecting = reinterpret_cast<decltype(expecting)>(::dlsym(lib, "gcr_mock_prompter_is_expecting"));
    stop = reinterpret_cast<decltype(stop)>(::dlsym(lib, "gcr_mock_prompter_stop"));
    return start && expectPasswordOk && expectPasswordCancel && setDelay && expecting && stop;
  }
};
// One instance for the process, shared by every KeyringSession; its pointers stay null until
// load() succeeds.
MockPrompter g_prompter;

// Built once, in a function-local static, so libsecret gets the same pointer on every call. Only
// attribute 0 is set; the zero-initialised entries after it end the attribute list.
const SecretSchema *schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.velun.mail.DataProtection";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "purpose";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

// A session bus that starts no service on its own: what the test does not start is not there.
QByteArray busConfig(const QString &dir) {
  // With unix:dir the daemon makes its own socket under dir and prints the full address, which the
  // constructor reads. The policy lets any peer send to, own and eavesdrop on any name.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir=" +
         QFile::encodeName(dir) +
         "</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

// Asks the bus daemon through NameHasOwner whether org.freedesktop.secrets is owned, waiting at
// most 2000 ms. No bus, no reply or an error all count as not there.
bool serviceOnBus() {
  GError *err = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

// Checks the executables, then the prompter library, then starts the bus. ready_ becomes true only
// at the very end; on the failures that set why_, it holds the reason a test can report.
KeyringSession::KeyringSession() {
  if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty() ||
      QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
    why_ = QStringLiteral("gnome-keyring-daemon or dbus-daemon is missing");
    return;
  }
  if (!g_prompter.load()) {
    why_ = QStringLiteral("gcr's mock prompter (libgcr-base-3.so.1) is missing");
    return;
  }
  dir_ = makeTempDir(QStringLiteral("keyring"));
  QFile config(dir_ + QStringLiteral("/bus.conf"));
  if (!config.open(QIODevice::WriteOnly) || config.write(busConfig(dir_)) < 0) return;
  config.close();
  bus_ = std::make_unique<QProcess>();
  bus_->start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
               QStringLiteral("--print-address=1")});
  if (!bus_->waitForStarted(5000)) {
    why_ = QStringLiteral("dbus-daemon did not start");
    return;
  }
  // --print-address=1 writes the address as one line on stdout; waiting in 100 ms steps lets the
  // loop check the 5 s deadline between waits.
  QDeadlineTimer until(5000);
  while (!bus_->canReadLine() && !until.hasExpired()) bus_->waitForReadyRead(100);
  const QByteArray address = bus_->readLine().trimmed();
  if (address.isEmpty()) {
    why_ = QStringLiteral("dbus-daemon gave no address");
    return;
  }
  // Before anything in this process opens the session bus.
  qputenv("DBUS_SESSION_BUS_ADDRESS", address);
  // start() returns the address the mock prompter serves on; empty means it did not start.
  // startDaemon hands this address to each daemon it launches.
  prompter_ = g_prompter.start();
  ready_ = !prompter_.isEmpty();
  if (!ready_) why_ = QStringLiteral("the mock prompter did not start");
}

// Tears down in the reverse order of setup; the bus goes last because stopDaemon polls it until
// the secrets name is released.
KeyringSession::~KeyringSession() {
  stopDaemon();
  if (!prompter_.isEmpty()) g_prompter.stop();
  if (bus_) {
    bus_->terminate();
    bus_->waitForFinished(5000);
  }
}

// Replaces any running daemon. Returns true only once the secrets name is owned on the bus, within
// 10 s, and false as soon as the daemon process is no longer running.
bool KeyringSession::startDaemon(bool unlock) {
  if (!ready_) return false;
  stopDaemon();
  daemon_ = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("GNOME_KEYRING_TEST_PROMPTER"), QString::fromUtf8(prompter_));
  daemon_->setProcessEnvironment(env);
  daemon_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QStringList args{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
  if (unlock) args << QStringLiteral("--unlock");
  daemon_->start(QStringLiteral("gnome-keyring-daemon"), args);
  if (!daemon_->waitForStarted(5000)) return false;
  if (unlock) {
    daemon_->write(kPassword);
    daemon_->waitForBytesWritten(5000);  // no event loop runs below to write it
  }
  // Closed in both cases, so the daemon sees the end of its input whether or not a password was
  // written.
  daemon_->closeWriteChannel();
  QDeadlineTimer until(10000);
  while (!serviceOnBus()) {
    if (until.hasExpired() || daemon_->state() != QProcess::Running) return false;
    QThread::msleep(20);
  }
  // The cached proxy would still talk to the previous daemon's session.
  forgetServiceProxy();
  return true;
}

// Asks the daemon to end, and kills it after 5 s. Waiting for the name to be released keeps a
// later startDaemon from finding the old owner and returning at once.
void KeyringSession::stopDaemon() {
  if (!daemon_) return;
  daemon_->terminate();
  if (!daemon_->waitForFinished(5000)) {
    daemon_->kill();
    daemon_->waitForFinished(5000);
  }
  daemon_.reset();
  QDeadlineTimer until(5000);
  while (serviceOnBus() && !until.hasExpired()) QThread::msleep(20);
  forgetServiceProxy();
}

// libsecret keeps one service proxy per process, with a session of the daemon that made it.
void KeyringSession::forgetServiceProxy() { secret_service_disconnect(); }

// Locks every collection through the process's service proxy. Success needs no error and at least
// one locked object, so with no collections n is 0 and the result is false.
bool KeyringSession::lockAll() {
  GError *err = nullptr;
  SecretService *service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  if (!service) {
    g_clear_error(&err);
    return false;
  }
  GList *collections = secret_service_get_collections(service);
  GList *locked = nullptr;
  const gint n = secret_service_lock_sync(service, collections, nullptr, &locked, &err);
  const bool ok = !err && n > 0;
  g_clear_error(&err);
  g_list_free_full(locked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  return ok;
}

// Mirrors lockAll: no error and at least one object unlocked; every list and the service are
// released on both outcomes.
bool KeyringSession::unlockAll() {
  GError *err = nullptr;
  SecretService *service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  if (!service) {
    g_clear_error(&err);
    return false;
  }
  GList *collections = secret_service_get_collections(service);
  GList *unlocked = nullptr;
  const gint n = secret_service_unlock_sync(service, collections, nullptr, &unlocked, &err);
  const bool ok = !err && n > 0;
  g_clear_error(&err);
  g_list_free_full(unlocked, g_object_unref);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  return ok;
}

// Searches every collection for items with purpose=master-key. -1 means the search failed, so 0
// means it ran and found none.
int KeyringSession::masterKeyItems() {
  GError *err = nullptr;
  GList *items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err, "purpose", "master-key", nullptr);
  if (err) {
    g_error_free(err);
    return -1;
  }
  const int n = int(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

// The null ends the property list: the next prompt gets this password and no other property.
void KeyringSession::answerPrompt(const QByteArray &password) { g_prompter.expectPasswordOk(password.constData(), nullptr); }
void KeyringSession::cancelPrompt() { g_prompter.expectPasswordCancel(); }
void KeyringSession::delayPrompt(int ms) { g_prompter.setDelay(unsigned(ms)); }
// Non-zero while the prompter still holds an answer set up by answerPrompt or cancelPrompt that no
// prompt has used.
bool KeyringSession::promptPending() const { return g_prompter.expecting() != 0; }

}  // namespace testsupport
