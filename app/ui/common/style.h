#pragma once
// The application's style sheet for a theme: tooltips, menus, scroll bars, dialog cards and the
// buttons of the overlays and toasts.
#include "app/ui/theme.h"

#include <QString>

namespace velun::ui {
QString appStyleSheet(const AppTheme &theme);
// A colour as a style sheet's rgba(), alpha included.
QString cssColor(const QColor &c);
}
