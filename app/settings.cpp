/*
 * Keeps the program's settings and writes them as one JSON object. Loading parses the file over
 * the current values and keeps only those top-level keys whose value has the expected kind, a
 * known accent key or an accepted language, clamping numbers into range. Each update changes the
 * values in memory, emits themeAboutToChange before a theme change and changed after every call,
 * then arms a single-shot timer. When the timer fires, saveNow starts a numbered asynchronous
 * write, and only the latest write's outcome counts. On quit, any pending or possibly failing save
 * is written again synchronously. Also holds the French/English text picker, the cached data
 * folder, the accent palette and the colour helpers built on them.
 */
#include "app/settings.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <QPointer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace velun {

namespace {

using Json = nlohmann::ordered_json;

// ---- reading ----

// What one top-level value of the settings object is. Integer-ness is decided on how the number
// is written: no fraction and no exponent, however large.
struct TopValue {
  // Other covers null, binary, nested objects and arrays. A key with such a value still replaces
  // an earlier well-typed one, so that key keeps its base value.
  enum Kind { String, Bool, Integer, Real, Other } kind = Other;
  QString text;
  bool flag = false;
  std::int64_t integer = 0;  // saturated to the int64 range
  // Filled for integers too, so readReal can take a width written as 236 as well as 236.5.
  double real = 0;
};

// depth_ counts the containers that are open, and put stores only at depth 1. A nested object or
// array is therefore recorded as Other under its key, and its contents are skipped.
class TopLevelSax : public nlohmann::json_sax<Json> {
 public:
  // Stays false for a top-level array or scalar, and parseSettings then returns every base value
  // unchanged.
  bool isObject = false;
  std::map<std::string, TopValue> values;  // the last occurrence of a key wins

  bool null() override { return put({}); }
  bool boolean(bool v) override {
    TopValue t;
    t.kind = TopValue::Bool;
    t.flag = v;
    return put(t);
  }
  bool number_integer(number_integer_t v) override { return putInteger(v, double(v)); }
  // Values above the int64 maximum saturate. For example, 18446744073709551615 becomes
  // 9223372036854775807, and clampInt then brings it into the field's range.
  bool number_unsigned(number_unsigned_t v) override {
    const auto max = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return putInteger(v > max ? std::numeric_limits<std::int64_t>::max() : std::int64_t(v), double(v));
  }
  bool number_float(number_float_t v, const string_t &lexeme) override {
    // The lexeme separates real numbers from integers too large for uint64. For example, 2.0 and
    // 1e3 stay Real, while a 25-digit integer becomes Integer, saturated to the int64 maximum (or
    // minimum if negative).
    if (lexeme.find_first_of(".eE") == std::string::npos) {
      // An integer too large for 64 bits: written without fraction or exponent all the same.
      const bool negative = !lexeme.empty() && lexeme[0] == '-';
      return putInteger(negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max(),
                        v);
    }
    TopValue t;
    t.kind = TopValue::Real;
    t.real = v;
    return put(t);
  }
  bool string(string_t &v) override {
    TopValue t;
    t.kind = TopValue::String;
    t.text = QString::fromStdString(v);
    return put(t);
  }
  bool binary(binary_t &) override { return put({}); }
  // Only the outermost object sets isObject. A deeper one records Other for the current top-level
  // key.
  bool start_object(std::size_t) override {
    if (depth_ == 0) isObject = true;
    else put({});
    ++depth_;
    return true;
  }
  // Only top-level keys are tracked, so keys inside a nested object never replace key_.
  bool key(string_t &k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ > 0) put({});
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false makes sax_parse fail. parseSettings then keeps all of base, even the values
  // read before the error.
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

 private:
  bool putInteger(std::int64_t saturated, double real) {
    TopValue t;
    t.kind = TopValue::Integer;
    t.integer = saturated;
    t.real = real;
    return put(t);
  }
  bool put(const TopValue &v) {
    if (depth_ == 1) values[key_] = v;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

// Clamps in 64 bits before narrowing, so undoSend 5000000000 becomes 30 instead of wrapping.
int clampInt(std::int64_t v, int lo, int hi) { return int(std::clamp<std::int64_t>(v, lo, hi)); }

// ---- defaults ----

std::chrono::milliseconds g_saveDelay{250};
// Created by the first instance call. Only resetForTesting deletes it.
Settings *g_instance = nullptr;
// Empty until the first dataDir call. The path found then stays cached.
std::optional<QString> g_dataDir;

}  // namespace

// Any locale name beginning with fr, such as fr_FR or fr_CA, gives French. Every other locale
// gives English.
QString defaultLangFor(const QString &localeName) {
  return localeName.startsWith(QLatin1String("fr")) ? QStringLiteral("fr") : QStringLiteral("en");
}

// Starts from base and overwrites only the fields whose key holds an acceptable value. Text that
// does not parse, or whose top level is not an object, returns base unchanged.
SettingsValues parseSettings(const QByteArray &text, SettingsValues base) {
  TopLevelSax sax;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.cbegin(), text.cend(), &sax);
  } catch (...) {
    parsed = false;
  }
  if (!parsed || !sax.isObject) return base;
  auto find = [&](const char *k) -> const TopValue * {
    auto it = sax.values.find(k);
    return it == sax.values.end() ? nullptr : &it->second;
  };
  auto readBool = [&](const char *k, bool &field) {
    if (const auto *v = find(k); v && v->kind == TopValue::Bool) field = v->flag;
  };
  // Only numbers written as integers count, so undoSend 5.0 keeps the base value. readReal accepts
  // both kinds.
  auto readInt = [&](const char *k, int &field, int lo, int hi) {
    if (const auto *v = find(k); v && v->kind == TopValue::Integer) field = clampInt(v->integer, lo, hi);
  };
  auto readReal = [&](const char *k, double &field, double lo, double hi) {
    if (const auto *v = find(k); v && (v->kind == TopValue::Integer || v->kind == TopValue::Real))
      field = std::clamp(v->real, lo, hi);
  };
  // Only exactly fr or en is taken; FR or fr-CA is ignored.
  if (const auto *v = find("lang"); v && v->kind == TopValue::String &&
                                     (v->text == QLatin1String("fr") || v->text == QLatin1String("en")))
    base.lang = v->text;
  // Only a key found in the accent palette is accepted.
  if (const auto *v = find("accent"); v && v->kind == TopValue::String && accentColor(v->text))
    base.accent = v->text;
  readBool("dark", base.dark);
  readBool("compact", base.compact);
  readBool("blockImages", base.blockImages);
  readBool("markRead", base.markRead);
  readBool("confirmDelete", base.confirmDelete);
  readInt("undoSend", base.undoSend, 0, 30);
  // For example, pollMinutes 0 becomes 1 and pollMinutes 90 becomes 60.
  readInt("pollMinutes", base.pollMinutes, 1, 60);
  readBool("composeHtml", base.composeHtml);
  readBool("notify", base.notify);
  // For example, foldersWidth 100 becomes 180.
  readReal("foldersWidth", base.foldersWidth, 180.0, 400.0);
  readReal("listWidth", base.listWidth, 300.0, 700.0);
  return base;
}

// Writes every field, in this key order, since ordered_json keeps insertion order. The output is
// on one line with no indentation. The replace handler substitutes invalid UTF-8 instead of
// throwing.
QByteArray serializeSettings(const SettingsValues &v) {
  Json j;
  j["lang"] = v.lang.toStdString();
  j["accent"] = v.accent.toStdString();
  j["dark"] = v.dark;
  j["compact"] = v.compact;
  j["blockImages"] = v.blockImages;
  j["markRead"] = v.markRead;
  j["confirmDelete"] = v.confirmDelete;
  j["undoSend"] = v.undoSend;
  j["pollMinutes"] = v.pollMinutes;
  j["composeHtml"] = v.composeHtml;
  j["notify"] = v.notify;
  // Stored as reals (236.0 stays 236.0); a value that is no number is written as the default.
  j["foldersWidth"] = std::isfinite(v.foldersWidth) ? v.foldersWidth : SettingsValues{}.foldersWidth;
  j["listWidth"] = std::isfinite(v.listWidth) ? v.listWidth : SettingsValues{}.listWidth;
  return QByteArray::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// ---- Settings ----

Settings::Settings() {
  // The locale's language is only the default. A valid lang in the file replaces it when load
  // runs.
  v_.lang = defaultLangFor(platform::os::localeName());
  // Single-shot, so each burst of updates leads to one saveNow.
  saveTimer_.setSingleShot(true);
  connect(&saveTimer_, &QTimer::timeout, this, &Settings::saveNow);
  // Coalesced saves must not lose the last change when the program closes inside the delay.
  if (QCoreApplication *app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &Settings::saveBeforeQuit);
}

// Connected only when an application object existed at construction. It finishes the file's
// earlier jobs first, then writes the latest values synchronously.
void Settings::saveBeforeQuit() {
  // A write still in flight may be failing: its outcome reaches the event loop only later.
  if (!dirty_ && inFlight_ == 0) return;
  // Cleared so that a later saveNow does not issue the same write again.
  dirty_ = false;
  saveTimer_.stop();
  const QString path = file();
  if (path.isEmpty()) return;
  platform::os::finishFileJobs(2000);  // an earlier write of the file lands first
  // unsaved_ records whether this final write failed.
  unsaved_ = !platform::os::writeFileWholeNow(path, serializeSettings(v_));
}

// If the first call comes before a QCoreApplication exists, no aboutToQuit save is connected.
Settings &Settings::instance() {
  if (!g_instance) g_instance = new Settings();
  return *g_instance;
}

// Also forgets the cached data folder, so the next dataDir call looks it up again.
void Settings::resetForTesting() {
  delete g_instance;
  g_instance = nullptr;
  resetDataDirForTesting();
}

void Settings::setSaveDelayForTesting(std::chrono::milliseconds delay) { g_saveDelay = delay; }

// Empty when no data folder is known. load, saveNow, flush and saveBeforeQuit then skip any file
// access.
QString Settings::file() const {
  const QString dir = dataDir();
  return dir.isEmpty() ? QString() : dir + QStringLiteral("/settings.json");
}

// A missing or unreadable file keeps the current values. The QPointer guards against the instance
// being deleted while the read is pending.
QCoro::Task<void> Settings::load() {
  QPointer<Settings> self(this);
  const QString path = file();
  if (path.isEmpty()) co_return;
  const std::optional<QByteArray> bytes = co_await platform::os::readFileWhole(path);
  if (!self || !bytes) co_return;
  // Parsed over the current values, so any key that is absent or rejected keeps its default.
  v_ = parseSettings(*bytes, v_);
}

void Settings::update(const SettingsUpdate &u) {
  // Both colours are resolved before any field changes, so themeAboutToChange fires while the old
  // values are still readable. An unknown key resolves to the first palette colour, so switching
  // from an unknown key to night emits nothing.
  const QColor accent = u.accent ? QColor::fromRgba(accentColor(*u.accent).value_or(accentColors().front().second)) : color();
  if ((u.dark && *u.dark != v_.dark) || accent != color()) Q_EMIT themeAboutToChange();
  if (u.lang) v_.lang = *u.lang;
  if (u.accent) v_.accent = *u.accent;
  if (u.dark) v_.dark = *u.dark;
  if (u.compact) v_.compact = *u.compact;
  if (u.blockImages) v_.blockImages = *u.blockImages;
  if (u.markRead) v_.markRead = *u.markRead;
  if (u.confirmDelete) v_.confirmDelete = *u.confirmDelete;
  if (u.undoSend) v_.undoSend = *u.undoSend;
  if (u.pollMinutes) v_.pollMinutes = *u.pollMinutes;
  if (u.composeHtml) v_.composeHtml = *u.composeHtml;
  if (u.notify) v_.notify = *u.notify;
  if (u.foldersWidth) v_.foldersWidth = *u.foldersWidth;
  if (u.listWidth) v_.listWidth = *u.listWidth;
  // Emitted on every update, even one that changes no value.
  Q_EMIT changed();
  // Changes in quick succession (a splitter drag) share one write; the timer is not restarted,
  // so a steady stream of changes still reaches the disk once per delay.
  dirty_ = true;
  if (!saveTimer_.isActive()) saveTimer_.start(g_saveDelay);
}

// Runs from the timer and from flush. It does nothing when no update came after the last write was
// issued.
void Settings::saveNow() {
  if (!dirty_) return;
  dirty_ = false;
  const QString path = file();
  if (path.isEmpty()) return;
  // Writes of one path run in the order issued: the last one carries the latest values.
  [[maybe_unused]] QCoro::Task<void> writing = write(path, serializeSettings(v_), ++writes_);
}

// serial is writes_ at the time of issue. inFlight_ counts unfinished writes, so saveBeforeQuit
// still writes when nothing is dirty but a write may yet fail.
QCoro::Task<void> Settings::write(QString path, QByteArray data, quint64 serial) {
  QPointer<Settings> self(this);
  ++inFlight_;
  bool ok = false;
  try {
    ok = co_await platform::os::writeFileWhole(path, data);
  } catch (...) {
    ok = false;
  }
  // The instance may have been deleted during the write. Its counter is then gone and must not be
  // touched.
  if (self) --self->inFlight_;
  // A later write carries every value, this one's included: only its outcome counts.
  if (!self || serial != self->writes_) co_return;
  self->unsaved_ = !ok;
  if (ok) co_return;
  // Marking the state dirty again lets the next saveNow, or the quit handler, retry with the
  // current values.
  self->dirty_ = true;
  Q_EMIT self->saveFailed();
}

// Issues any pending write at once instead of waiting for the timer, then awaits waitForWrites on
// the file's path.
QCoro::Task<void> Settings::flush() {
  saveTimer_.stop();
  saveNow();
  const QString path = file();
  if (!path.isEmpty()) co_await platform::os::waitForWrites(path);
}

// An unknown accent key falls back to the first palette entry, night.
QColor Settings::color() const {
  return QColor::fromRgba(accentColor(v_.accent).value_or(accentColors().front().second));
}

// ---- text picker and data folder ----

bool isFr() { return Settings::instance().lang() == QLatin1String("fr"); }

// Picks the text by the current language at call time, so text built before a language change
// keeps the old language.
QString tr(const QString &fr, const QString &en) { return isFr() ? fr : en; }

QString writeFailureText() {
  return tr(QStringLiteral("le disque est plein ou protégé en écriture"), QStringLiteral("the disk is full or read-only"));
}

// Looked up on the first call only. Permissions are tightened once, and only if the folder already
// exists then.
QString dataDir() {
  if (!g_dataDir) {
    g_dataDir = platform::os::dataFolder(QStringLiteral("VELUN MAIL"));
    // A folder left open by an older version or another tool holds passwords and mail.
    if (QFileInfo(*g_dataDir).isDir() && !platform::os::tightenPrivateDir(*g_dataDir))
      qWarning("VELUN MAIL: the data folder cannot be closed to other users");
  }
  return *g_dataDir;
}

void resetDataDirForTesting() { g_dataDir.reset(); }

// ---- palette ----

const QList<std::pair<QString, QRgb>> &accentColors() {
  // The first entry is also the fallback colour for unknown accent keys. The keys match those of
  // accentNames.
  static const QList<std::pair<QString, QRgb>> table{
      {QStringLiteral("night"), 0xFF1B3F8B},   {QStringLiteral("cyan"), 0xFF0097C4},
      {QStringLiteral("emerald"), 0xFF087A55}, {QStringLiteral("red"), 0xFFE53935},
      {QStringLiteral("orange"), 0xFFF57C00},  {QStringLiteral("pink"), 0xFFE5398F},
      {QStringLiteral("violet"), 0xFF8A3FFC},  {QStringLiteral("graphite"), 0xFF7A7F8C},
  };
  return table;
}

const QList<std::pair<QString, AccentName>> &accentNames() {
  // Each entry gives the French label first, then the English one.
  static const QList<std::pair<QString, AccentName>> table{
      {QStringLiteral("night"), {QStringLiteral("Bleu nuit"), QStringLiteral("Midnight blue")}},
      {QStringLiteral("cyan"), {QStringLiteral("Cyan"), QStringLiteral("Cyan")}},
      {QStringLiteral("emerald"), {QStringLiteral("Émeraude"), QStringLiteral("Emerald")}},
      {QStringLiteral("red"), {QStringLiteral("Rouge"), QStringLiteral("Red")}},
      {QStringLiteral("orange"), {QStringLiteral("Orange"), QStringLiteral("Orange")}},
      {QStringLiteral("pink"), {QStringLiteral("Rose"), QStringLiteral("Pink")}},
      {QStringLiteral("violet"), {QStringLiteral("Violet"), QStringLiteral("Purple")}},
      {QStringLiteral("graphite"), {QStringLiteral("Graphite"), QStringLiteral("Graphite")}},
  };
  return table;
}

// Returns nullopt for an unknown key, which is how parseSettings rejects an accent.
std::optional<QRgb> accentColor(const QString &key) {
  for (const auto &[k, c] : accentColors())
    if (k == key) return c;
  return std::nullopt;
}

std::optional<AccentName> accentName(const QString &key) {
  for (const auto &[k, n] : accentNames())
    if (k == key) return n;
  return std::nullopt;
}

// Interpolates each channel linearly, then rounds and clamps it: t = 0 gives a, t = 1 gives b. For
// example, red going from 0 toward 255 with t = 0.10 gives 25.5, which rounds to 26.
QColor mixColors(const QColor &a, const QColor &b, double t) {
  auto ch = [t](int x, int y) { return std::clamp(int(std::lround(x + (y - x) * t)), 0, 255); };
  return QColor(ch(a.red(), b.red()), ch(a.green(), b.green()), ch(a.blue(), b.blue()), ch(a.alpha(), b.alpha()));
}

// Keeps the RGB channels and replaces alpha. For example, opacity 0.62 gives 158.1, which rounds
// to 158.
QColor withOpacity(const QColor &c, double opacity) {
  QColor r = c;
  r.setAlpha(std::clamp(int(std::lround(255.0 * opacity)), 0, 255));
  return r;
}

ThemeColors ThemeColors::forDark(bool dark) {
  if (dark) return {QColor::fromRgba(0xFFE8EAF0), QColor::fromRgba(0xFF161A24), QColor::fromRgba(0xFF0F121A)};
  return {QColor::fromRgba(0xFF1B1F2A), QColor::fromRgba(0xFFFFFFFF), QColor::fromRgba(0xFFF4F6FA)};
}

namespace Accent {

QColor text(const ThemeColors &theme) { return theme.text; }
// These tones are the theme's text colour at reduced opacity, so they follow the switch between
// dark and light.
QColor muted(const ThemeColors &theme) { return withOpacity(theme.text, 0.62); }
QColor faint(const ThemeColors &theme) { return withOpacity(theme.text, 0.38); }
QColor line(const ThemeColors &theme) { return withOpacity(theme.text, 0.10); }
QColor panel(const ThemeColors &theme) { return theme.panel; }
// Reads the settings on every call, so the helpers below follow changes without any cache.
bool dark() { return Settings::instance().dark(); }
QColor cyan() { return QColor::fromRgba(dark() ? 0xFF00D4FF : 0xFF0088B0); }
// Mixes the accent into a fixed base: 10% in dark mode, 6% in light mode.
QColor tile() {
  const QColor accent = Settings::instance().color();
  return dark() ? mixColors(QColor::fromRgba(0xFF1E2230), accent, 0.10)
                : mixColors(QColor::fromRgba(0xFFF0F2F7), accent, 0.06);
}
QColor accentSoft() { return withOpacity(Settings::instance().color(), 0.24); }
// The bounding mode stretches this horizontal gradient across whatever rectangle it fills. It runs
// from the accent darkened 35% toward black, through the plain accent, to the accent mixed 25%
// with the given cyan.
QLinearGradient titleGradient() {
  const QColor accent = Settings::instance().color();
  QLinearGradient g(0, 0, 1, 0);
  g.setCoordinateMode(QGradient::ObjectBoundingMode);
  g.setColorAt(0.0, mixColors(accent, QColor::fromRgba(0xFF000000), 0.35));
  g.setColorAt(0.5, accent);
  g.setColorAt(1.0, mixColors(accent, QColor::fromRgba(0xFF00D4FF), 0.25));
  return g;
}

}  // namespace Accent

}  // namespace velun
