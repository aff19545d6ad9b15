#pragma once
// The settings' sections of plain preferences: appearance, reading and writing. Each control
// writes its one setting at once.
#include "app/ui/settings/settings_section.h"

class QLabel;

namespace velun::ui {

class AccentSwatches;
class NumberDropdown;
class SegmentedChoice;

// Language, theme, app colour and the compact list.
class AppearanceSection : public SettingsSection {
  Q_OBJECT
 public:
  explicit AppearanceSection(QWidget *parent);
  SegmentedChoice *languageChoice() const { return lang_; }
  SegmentedChoice *themeChoice() const { return theme_; }
  AccentSwatches *swatches() const { return swatches_; }
  QString accentSubtitle() const;

 private:
  SegmentedChoice *lang_, *theme_;
  AccentSwatches *swatches_;
  QLabel *accentName_;
};

// Marking read, remote images, asking before deleting, new-mail notices and the polling interval.
class ReadingSection : public SettingsSection {
  Q_OBJECT
 public:
  explicit ReadingSection(QWidget *parent);
  NumberDropdown *pollDropdown() const { return poll_; }

 private:
  NumberDropdown *poll_;
};

// The mode of new messages and the undo-send delay.
class WritingSection : public SettingsSection {
  Q_OBJECT
 public:
  explicit WritingSection(QWidget *parent);
  NumberDropdown *undoDropdown() const { return undo_; }

 private:
  NumberDropdown *undo_;
};

}  // namespace velun::ui
