#pragma once
#include <QString>

namespace platform::mail {

// g++ 12 cannot build QStringLiteral inside a coroutine body: texts used there are made with this.
inline QString text(const char *utf8) { return QString::fromUtf8(utf8); }

}  // namespace platform::mail
