#pragma once
// Where files live, and what the platform says about the user.
#include <QString>

namespace platform::os {

// The per-user data folder for `appName`: $APPDATA/appName when APPDATA is set; else
// $XDG_DATA_HOME/appName (default ~/.local/share); with no home folder at all,
// privateTempDir()/appName. Not created here. "" only when none of these can be had.
QString dataFolder(const QString &appName);

// A folder of this user's own under the system temporary folder: created 0700, checked to be a
// real folder (not a link) owned by us and closed to others. "" when that cannot be ensured.
QString privateTempDir();

// The platform's locale name, such as "fr_FR" or "en_US".
QString localeName();

}  // namespace platform::os
