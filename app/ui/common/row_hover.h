#pragma once
// What the rows of the settings share: their inset, and the rounded background of a row under
// the pointer or with the keyboard focus.
class QPainter;
class QWidget;

namespace velun::ui {

inline constexpr int kRowPad = 8;  // rows, headings and their hover backgrounds share this inset

void paintRowHover(QPainter &p, const QWidget *row, bool lit);

}  // namespace velun::ui
