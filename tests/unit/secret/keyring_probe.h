#pragma once
// What the tests ask the Secret Service directly, behind the code under test.
#include <QString>

namespace keyringprobe {
// Master-key items, locked ones included; -1 when the search fails.
int masterKeyItems();
// Locks every collection; true when the service did so.
bool lockAll();
}  // namespace keyringprobe
