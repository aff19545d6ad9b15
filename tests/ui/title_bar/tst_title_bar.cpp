// The title bar: window buttons through the window operations, the maximised state and its
// repaint round trip, dragging, the quick settings controls, the flags and the accent swatches;
// and the theme it is painted with.
#include "app/settings.h"
#include "app/ui/common/clock.h"
#include "app/ui/common/elided_label.h"
#include "app/ui/theme.h"
#include "app/ui/title_bar.h"
#include "tests/support/test_support.h"
#include "tests/ui/shell/fake_window_ops.h"

#include <QApplication>
#include <QPainter>
#include <QTest>

using namespace velun;
using namespace velun::ui;
using platform::plugins::WindowEvent;

namespace {
// Ten rounds of event processing let events posted while earlier ones are handled, such as
// deferred deletions and relayouts after a sync, run before the test reads widget state.
void settle() {
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}
// Whether some pixel of the area is near the colour (icon strokes are anti-aliased).
bool hasColour(const QImage &image, const QRect &area, QRgb colour) {
  // Clipping to the image bounds lets a caller pass a rectangle larger than the grab; an empty
  // intersection skips both loops and returns false. Each channel must differ by less than 40 and
  // alpha is ignored, so for a target of (255, 0, 0) the pixel (230, 20, 39) matches while (230,
  // 20, 40) does not.
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (std::abs(qRed(image.pixel(x, y)) - qRed(colour)) < 40 &&
          std::abs(qGreen(image.pixel(x, y)) - qGreen(colour)) < 40 &&
          std::abs(qBlue(image.pixel(x, y)) - qBlue(colour)) < 40)
        return true;
  return false;
}
// Integer halves are used, so a 30 by 20 image is sampled at (15, 10).
QColor centreOf(const QImage &image) { return image.pixelColor(image.width() / 2, image.height() / 2); }
}  // namespace

class TstTitleBar : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeWindowOps> ops;
  std::unique_ptr<ManualClock> clock;
  // Members are destroyed in reverse order, so declaring the bar last makes it go before the ops
  // and clock it was constructed with; cleanup also resets it explicitly.
  std::unique_ptr<TitleBar> bar;

 private Q_SLOTS:
  void init() {
    // Settings and the data directory are reset before the bar exists, and the language is forced
    // to English so every tooltip and caption compared below is the English string.
    Settings::resetForTesting();
    resetDataDirForTesting();
    QVERIFY(testsupport::removeTestDataDir(dataDir()));
    Settings::instance().update({.lang = QStringLiteral("en")});
    ops = std::make_unique<FakeWindowOps>();
    clock = std::make_unique<ManualClock>();
    bar = std::make_unique<TitleBar>(*ops, *clock, nullptr);
    bar->resize(1440, TitleBar::kHeight);
    bar->sync(QStringLiteral("Inbox \u2014 me@example.org"));
    bar->show();
    QVERIFY(QTest::qWaitForWindowExposed(bar.get()));
  }

  void cleanup() {
    bar.reset();
    // Settling after the reset lets deferred deletions queued while the bar is destroyed run
    // before the next init builds a new one.
    settle();
  }

  void maximiseAndRestoreWithTheButton() {
    WindowButtons *b = bar->windowButtons();
    QCOMPARE(b->maximizeButton()->glyph(), CaptionButton::Glyph::Maximize);
    QCOMPARE(b->maximizeButton()->captionTip(), QStringLiteral("Maximize"));
    // The fake only records the click; the glyph and tooltip change once the test sets the
    // reported state and delivers the Maximize event, so the button follows the window's event
    // rather than its own click.
    QTest::mouseClick(b->maximizeButton(), Qt::LeftButton);
    QCOMPARE(ops->calls, QStringList{"maximize"});
    ops->maximized = true;
    ops->tell(WindowEvent::Maximize);
    QCOMPARE(b->maximizeButton()->glyph(), CaptionButton::Glyph::Restore);
    QCOMPARE(b->maximizeButton()->captionTip(), QStringLiteral("Restore"));
    QTest::mouseClick(b->maximizeButton(), Qt::LeftButton);
    QCOMPARE(ops->calls.last(), QStringLiteral("unmaximize"));
    ops->maximized = false;
    ops->calls.clear();
    ops->tell(WindowEvent::Unmaximize);
    QCOMPARE(b->maximizeButton()->glyph(), CaptionButton::Glyph::Maximize);
    // 50 ms later the window grows by one pixel and comes back.
    clock->advance(std::chrono::milliseconds(49));
    QVERIFY(ops->calls.isEmpty());
    clock->advance(std::chrono::milliseconds(1));
    QCOMPARE(ops->calls, (QStringList{"size 1441x881", "size 1440x880"}));
  }

  void restoredFromTheTaskbar_data() {
    QTest::addColumn<bool>("maximized");
    QTest::addColumn<QStringList>("calls");
    // A taskbar restore triggers the one-pixel round trip only when the window is not maximised;
    // 100 ms is past the 50 ms delay, so each row compares everything issued.
    QTest::newRow("not maximised: round trip") << false << QStringList{"size 1441x881", "size 1440x880"};
    QTest::newRow("maximised: nothing") << true << QStringList{};
  }

  void restoredFromTheTaskbar() {
    QFETCH(bool, maximized);
    QFETCH(QStringList, calls);
    ops->maximized = maximized;
    ops->tell(WindowEvent::Restore);
    clock->advance(std::chrono::milliseconds(100));
    QCOMPARE(ops->calls, calls);
  }

  void minimiseAndClose() {
    QTest::mouseClick(bar->windowButtons()->minimizeButton(), Qt::LeftButton);
    QTest::mouseClick(bar->windowButtons()->closeButton(), Qt::LeftButton);
    QCOMPARE(ops->calls, (QStringList{"minimize", "close"}));
  }

  void closeButtonTurnsRedUnderThePointer() {
    CaptionButton *close = bar->windowButtons()->closeButton();
    // Sending the enter event directly sets the hover state without moving the real cursor; pixel
    // (2, 2) lies in the button's background corner, away from the glyph.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), close->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(close, &enter);
    QCOMPARE(close->grab().toImage().pixelColor(2, 2).rgb(), QColor::fromRgba(0xFFE81123).rgb());
  }

  void dragAndDoubleClickOnTheTitle() {
    DragArea *area = bar->dragArea();
    const QPoint at(area->width() / 2, 20);
    QTest::mousePress(area, Qt::LeftButton, {}, at);
    QTest::mouseMove(area, at + QPoint(30, 4));
    QTest::mouseRelease(area, Qt::LeftButton, {}, at + QPoint(30, 4));
    QCOMPARE(ops->calls, QStringList{"drag"});
    ops->calls.clear();
    // A double click chooses from the reported state: with maximized false it asks to maximise,
    // and after the test sets it true the same gesture asks to unmaximise.
    QTest::mouseDClick(area, Qt::LeftButton, {}, at);
    ops->maximized = true;
    QTest::mouseDClick(area, Qt::LeftButton, {}, at);
    QCOMPARE(ops->calls, (QStringList{"maximize", "unmaximize"}));
  }

  void longTitleIsElided() {
    // The repeated text is 22 characters times 40, 880 in all; the label must still show one line
    // ending in the ellipsis, and the drag area must keep more than 100 pixels rather than being
    // squeezed out.
    bar->sync(QString(QStringLiteral("Very long folder name ")).repeated(40));
    settle();
    const QStringList lines = bar->dragArea()->title()->lines();
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines[0].endsWith(QChar(0x2026)));
    QVERIFY(bar->dragArea()->width() > 100);
  }

  void darkChip_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<QRgb>("iconColour");
    QTest::newRow("dark: amber sun") << true << "Light mode" << QRgb(0xFFFFD54F);
    QTest::newRow("light: white moon") << false << "Dark mode" << QRgb(0xFFFFFFFF);
  }

  void darkChip() {
    QFETCH(bool, dark);
    QFETCH(QString, tooltip);
    QFETCH(QRgb, iconColour);
    Settings::instance().update({.dark = dark});
    // Sync is called so the bar reflects the updated setting; the tooltip names the mode a click
    // switches to, and the chip is not shown selected in either mode.
    bar->sync(QString());
    QCOMPARE(bar->darkChip()->toolTip(), tooltip);
    QVERIFY(!bar->darkChip()->selected());
    // Some pixel of the icon has its colour.
    // Over the bar's gradient, where the chip's pixels are only its icon.
    const QRect chip(bar->darkChip()->mapTo(bar.get(), QPoint(0, 0)), bar->darkChip()->size());
    QVERIFY(hasColour(bar->grab(chip).toImage(), QRect(0, 0, chip.width(), chip.height()), iconColour));
    QTest::mouseClick(bar->darkChip(), Qt::LeftButton);
    QCOMPARE(Settings::instance().dark(), !dark);
  }

  void languageChips() {
    Chip *fr = bar->languageChip(QStringLiteral("fr")), *en = bar->languageChip(QStringLiteral("en"));
    QCOMPARE(fr->toolTip(), QStringLiteral("Français"));
    QCOMPARE(en->toolTip(), QStringLiteral("English"));
    QVERIFY(en->selected() && !fr->selected());
    // The French flag at 55 %: its white band is dimmed over the bar.
    const QColor dimmed = centreOf(fr->grab().toImage());
    // Full-strength white reads 255 in every channel; dimming over the bar pulls red or blue below
    // 250.
    QVERIFY(dimmed.red() < 250 || dimmed.blue() < 250);
    // The click writes the setting at once, but selection and translated texts are checked only
    // after a sync re-reads the language; the French tooltip stays in French in either language.
    QTest::mouseClick(fr, Qt::LeftButton);
    QCOMPARE(Settings::instance().lang(), QStringLiteral("fr"));
    bar->sync(QString());
    QVERIFY(fr->selected() && !en->selected());
    QCOMPARE(fr->toolTip(), QStringLiteral("Français"));
    QCOMPARE(bar->settingsChip()->toolTip(), QStringLiteral("Réglages"));
    QCOMPARE(bar->composeButton()->text(), QStringLiteral("Nouveau message"));
    QCOMPARE(bar->windowButtons()->closeButton()->captionTip(), QStringLiteral("Fermer"));
  }

  void flagsPaintTheirBands() {
    QImage fr(30, 20, QImage::Format_ARGB32);
    // Filling with opaque black first means any pixel the painter skips fails the exact
    // comparisons; x values 5, 15 and 25 are the middles of the three 10-pixel thirds of the
    // 30-pixel width.
    fr.fill(Qt::black);
    {
      QPainter p(&fr);
      FrFlag::paint(p, QRectF(0, 0, 30, 20));
    }
    QCOMPARE(fr.pixel(5, 10), QRgb(0xFF0055A4));
    QCOMPARE(fr.pixel(15, 10), QRgb(0xFFFFFFFF));
    QCOMPARE(fr.pixel(25, 10), QRgb(0xFFEF4135));
    QImage uk(44, 30, QImage::Format_ARGB32);
    uk.fill(Qt::black);
    {
      QPainter p(&uk);
      UkFlag::paint(p, QRectF(0, 0, 44, 30));
    }
    // On the 44 by 30 image, (22, 15) is the centre and (22, 1) is one row below the top edge,
    // both on the middle column.
    QCOMPARE(uk.pixel(22, 15), QRgb(0xFFC8102E));  // red cross
    QCOMPARE(uk.pixel(22, 1), QRgb(0xFFC8102E));
    QCOMPARE(uk.pixel(30, 3), QRgb(0xFF012169));  // blue field
    QCOMPARE(uk.pixel(2, 11), QRgb(0xFFFFFFFF));  // white border of the cross
  }

  void accentMenuPicksAndStaysOpen() {
    QTest::mouseClick(bar->accentChip(), Qt::LeftButton);
    // QTRY_VERIFY polls because the menu may appear only after further events; index 7 is checked
    // against accentColors so the position used below is the graphite entry.
    QTRY_VERIFY(bar->accentMenu() && bar->accentMenu()->isVisible());
    AccentSwatches *swatches = bar->accentMenu()->swatches();
    QCOMPARE(swatches->width(), 200);
    const int graphite = 7;
    QCOMPARE(accentColors()[graphite].first, QStringLiteral("graphite"));
    QTest::mouseClick(swatches, Qt::LeftButton, {}, swatches->swatchRect(graphite).center());
    QCOMPARE(Settings::instance().accent(), QStringLiteral("graphite"));
    QVERIFY(bar->accentMenu()->isVisible());
    // The current one carries the ring and the white check mark.
    const QImage image = swatches->grab().toImage();
    // Insetting each swatch by 6 pixels per side looks only inside it, where the check mark is
    // drawn; swatch 0 is not current, so no white may appear there.
    QVERIFY(hasColour(image, swatches->swatchRect(graphite).adjusted(6, 6, -6, -6), 0xFFFFFFFF));
    QVERIFY(!hasColour(image, swatches->swatchRect(0).adjusted(6, 6, -6, -6), 0xFFFFFFFF));
    bar->toggleAccentMenu();
    QVERIFY(!bar->accentMenu()->isVisible());
  }

  void actionsReachTheShell() {
    QStringList ran;
    // The callbacks capture the local list by reference, so the order of clicks fixes the order of
    // entries.
    bar->onCompose = [&] { ran << "compose"; };
    bar->onSettings = [&] { ran << "settings"; };
    bar->onSync = [&] { ran << "sync"; };
    QTest::mouseClick(bar->composeButton(), Qt::LeftButton);
    QTest::mouseClick(bar->settingsChip(), Qt::LeftButton);
    QTest::mouseClick(bar->syncChip(), Qt::LeftButton);
    QCOMPARE(ran, (QStringList{"compose", "settings", "sync"}));
    QCOMPARE(bar->composeButton()->toolTip(), QStringLiteral("New message (Ctrl+N)"));
    QCOMPARE(bar->syncChip()->toolTip(), QStringLiteral("Sync with the phone (QR code)"));
  }

  // ---- theme ----

  void themeOverridesThreeRoles_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("dark") << true;
    QTest::newRow("light") << false;
  }

  void themeOverridesThreeRoles() {
    QFETCH(bool, dark);
    const QColor night = QColor::fromRgba(0xFF1B3F8B), cyan = QColor::fromRgba(0xFF00D4FF);
    // makeTheme replaces primary, secondary, surface and page and keeps the other roles of the
    // tonal-spot scheme from the same seed, built separately here to compare against.
    const AppTheme t = makeTheme(night, dark);
    const material::Scheme generated = material::tonalSpot(night.rgba(), dark);
    QCOMPARE(t.scheme.primary, dark ? mixColors(night, cyan, 0.35) : night);
    QCOMPARE(t.scheme.secondary, cyan);
    QCOMPARE(t.scheme.surface, dark ? mixColors(QColor::fromRgba(0xFF121726), night, 0.06)
                                    : mixColors(QColor(Qt::white), night, 0.02));
    QCOMPARE(t.page, dark ? mixColors(QColor::fromRgba(0xFF0A0D16), night, 0.06)
                          : mixColors(QColor::fromRgba(0xFFDDE2EC), night, 0.05));
    QCOMPARE(t.scheme.onSurface, generated.onSurface);
    QCOMPARE(t.scheme.outline, generated.outline);
    // Text on the replaced primary: dark blue on mid blue (2.6:1) gives way to white (5.1:1).
    if (dark) {
      QVERIFY(contrastRatio(generated.onPrimary, t.scheme.primary) < 3);
      QCOMPARE(t.scheme.onPrimary, QColor(Qt::white));
      QVERIFY(contrastRatio(t.scheme.onPrimary, t.scheme.primary) >= 4.5);
    } else {
      QCOMPARE(t.scheme.onPrimary, generated.onPrimary);
    }
  }

  void onPrimaryIsNeverMadeWorse() {
    // For every accent in both modes, onPrimary keeps the generated colour when it already reaches
    // 4.5:1 and otherwise takes whichever of it and white contrasts more: generated 2.6 with white
    // 5.1 expects 5.1, while generated 4.8 expects 4.8 whatever white gives.
    for (const auto &[key, rgb] : accentColors()) {
      for (bool dark : {true, false}) {
        const AppTheme t = makeTheme(QColor::fromRgba(rgb), dark);
        const double generated = contrastRatio(material::tonalSpot(rgb, dark).onPrimary, t.scheme.primary);
        const double white = contrastRatio(Qt::white, t.scheme.primary);
        const double expected = generated >= 4.5 ? generated : std::max(generated, white);
        QCOMPARE(contrastRatio(t.scheme.onPrimary, t.scheme.primary), expected);
      }
    }
  }

  void unknownAccentThemesInNight() {
    Settings::instance().update({.accent = QStringLiteral("nope")});
    // A key that matches no accent falls back to the colour the theme test calls night.
    QCOMPARE(theme().accent, QColor::fromRgba(0xFF1B3F8B));
  }

  void fontSizesAreLogicalPixels() {
    // 12.5 times 0.75 gives 9.375, so fontPt scales logical pixels to points by three quarters.
    // QFontInfo reports the font actually matched, so the family check needs Inter installed where
    // the test runs.
    QCOMPARE(fontPt(12.5), 9.375);
    const QFont f = uiFont(16, 700);
    QCOMPARE(QFontInfo(f).family(), QStringLiteral("Inter"));
    QCOMPARE(QFontInfo(f).pixelSize(), 16);
  }
};

QTEST_MAIN(TstTitleBar)
#include "tst_title_bar.moc"
