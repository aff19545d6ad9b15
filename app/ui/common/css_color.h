#pragma once
// A colour as a style sheet writes it: "rgba(r, g, b, a)".
#include <QColor>
#include <QString>

namespace velun::ui {

inline QString cssColor(const QColor &c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

}  // namespace velun::ui
