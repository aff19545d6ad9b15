#pragma once
// The user's preferences ("settings.json"), the bilingual text picker, the data folder, and the
// palette: accent tables and the colour getters every screen uses instead of fixed colours.
#include <QColor>
#include <QLinearGradient>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <chrono>
#include <optional>
#include <utility>

namespace velun {

// One optional value per setting; callers name the one they change: update({.undoSend = 45}).
// (The empty initialisers keep g++ from warning about the members a caller leaves out.)
struct SettingsUpdate {
  std::optional<QString> lang{};
  std::optional<QString> accent{};
  std::optional<bool> dark{};
  std::optional<bool> compact{};
  std::optional<bool> blockImages{};
  std::optional<bool> markRead{};
  std::optional<bool> confirmDelete{};
  std::optional<int> undoSend{};
  std::optional<int> pollMinutes{};
  std::optional<bool> composeHtml{};
  std::optional<bool> notify{};
  std::optional<double> foldersWidth{};
  std::optional<double> listWidth{};
};

// The values a settings object holds, with their defaults (lang depends on the locale).
struct SettingsValues {
  QString lang = QStringLiteral("en");
  QString accent = QStringLiteral("night");
  bool dark = true;
  bool compact = false;
  bool blockImages = true;
  bool markRead = true;
  bool confirmDelete = false;
  int undoSend = 5;
  int pollMinutes = 2;
  bool composeHtml = true;
  bool notify = true;
  double foldersWidth = 236.0;
  double listWidth = 420.0;
  bool operator==(const SettingsValues &) const = default;
};

// "fr" for a locale name beginning with "fr", else "en".
QString defaultLangFor(const QString &localeName);
// Reads a settings file's bytes over `base`: only the accepted values are taken, clamped.
// Anything that is not one JSON object leaves `base` as it is.
SettingsValues parseSettings(const QByteArray &text, SettingsValues base);
// The compact file form: thirteen keys in order, the widths always with a fraction.
QByteArray serializeSettings(const SettingsValues &values);

class Settings : public QObject {
  Q_OBJECT

 public:
  static Settings &instance();
  // Test only: drops the instance (pending saves are not written) and forgets the data folder.
  static void resetForTesting();
  // Time between the first change and the write that carries it (and every change after it).
  static void setSaveDelayForTesting(std::chrono::milliseconds delay);

  const QString &lang() const { return v_.lang; }
  const QString &accent() const { return v_.accent; }
  bool dark() const { return v_.dark; }
  bool compact() const { return v_.compact; }
  bool blockImages() const { return v_.blockImages; }
  bool markRead() const { return v_.markRead; }
  bool confirmDelete() const { return v_.confirmDelete; }
  int undoSend() const { return v_.undoSend; }
  int pollMinutes() const { return v_.pollMinutes; }
  bool composeHtml() const { return v_.composeHtml; }
  bool notify() const { return v_.notify; }
  double foldersWidth() const { return v_.foldersWidth; }
  double listWidth() const { return v_.listWidth; }
  const SettingsValues &values() const { return v_; }

  // Reads "settings.json"; never fails, never notifies, writes nothing.
  QCoro::Task<void> load();
  // Sets the given fields as they are (no clamping), notifies at once, schedules a save.
  void update(const SettingsUpdate &u);
  // Writes a pending change now and waits until every write of the file issued so far is done.
  QCoro::Task<void> flush();
  // Writes a pending change at once, blocking; run when the application is about to quit.
  void saveBeforeQuit();
  // The last change's write failed (saveFailed was emitted) and no later write has ended yet.
  bool unsaved() const { return unsaved_; }

  // The current accent colour; night's when the key is unknown.
  QColor color() const;

  QString file() const;

 Q_SIGNALS:
  void changed();
  // Emitted by update() before a change of the dark mode or of the accent colour takes place,
  // while the screens still show the old theme (the root view fades from it).
  void themeAboutToChange();
  // The file could not be written: it still holds the values before the change. Those in
  // memory stay, and are written again with the next change or as the program quits.
  void saveFailed();

 private:
  Settings();
  void saveNow();
  QCoro::Task<void> write(QString path, QByteArray data, quint64 serial);

  SettingsValues v_;
  QTimer saveTimer_;
  bool dirty_ = false;
  bool unsaved_ = false;
  quint64 writes_ = 0;  // serial of the last write issued
  int inFlight_ = 0;
};

// The French text while the language is "fr", else the English one. Inside a QObject subclass
// write velun::tr, since QObject::tr hides it.
QString tr(const QString &fr, const QString &en);
bool isFr();
// Why a file of the data folder could not be written, as the screens tell it (no capital, no
// full stop): "le disque est plein ou protégé en écriture".
QString writeFailureText();

// The data folder: $APPDATA/VELUN MAIL, else $XDG_DATA_HOME (default ~/.local/share)/VELUN MAIL,
// else (no home at all) a private per-user folder under the system temporary folder. Fixed on
// first use; not created here, but closed to other users (0700) when it exists already.
QString dataDir();
void resetDataDirForTesting();

// ---- palette ----

struct AccentName {
  QString fr;
  QString en;
};

// Accent key -> opaque ARGB colour, in the order the pickers show them.
const QList<std::pair<QString, QRgb>> &accentColors();
// Accent key -> its French and English names, same keys and order.
const QList<std::pair<QString, AccentName>> &accentNames();
std::optional<QRgb> accentColor(const QString &key);
std::optional<AccentName> accentName(const QString &key);

// a + (b - a) * t per channel (alpha included), rounded to nearest.
QColor mixColors(const QColor &a, const QColor &b, double t);
// Same red, green and blue; alpha round(255 * opacity).
QColor withOpacity(const QColor &c, double opacity);

// What the root view builds from the theme; the theme-dependent getters read it.
struct ThemeColors {
  QColor text;   // text and icons drawn on surfaces
  QColor panel;  // surface colour
  QColor page;   // window background behind the panes
  static ThemeColors forDark(bool dark);
};

// Colour getters; those taking a ThemeColors follow the theme, the others read Settings.
namespace Accent {
QColor text(const ThemeColors &theme);
QColor muted(const ThemeColors &theme);  // text at 0.62
QColor faint(const ThemeColors &theme);  // text at 0.38
QColor line(const ThemeColors &theme);   // text at 0.10
QColor panel(const ThemeColors &theme);
bool dark();
QColor cyan();
QColor tile();
QColor accentSoft();  // accent at 0.24
// Left to right over the painted object's bounding box (ObjectBoundingMode).
QLinearGradient titleGradient();
}  // namespace Accent

}  // namespace velun
