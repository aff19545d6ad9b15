#pragma once
// Registered for its place in the order; the app keeps its secrets through its own protection.
#include "platform/plugins/plugin_api.h"

namespace platform::plugins {

class SecureStorage : public Plugin {
 public:
  static constexpr const char *kName = "secure_storage";
  QString name() const override { return QString::fromLatin1(kName); }
};

}  // namespace platform::plugins
