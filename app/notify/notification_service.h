#pragma once
// Hooks for notifications and push messages. The desktop build makes no notification,
// permission or push call of its own: every hook completes at once without effect.
#include <QVariantMap>
#include <QCoro/QCoroTask>

namespace velun {

class NotificationService {
 public:
  // Awaited by the start-up, in this order.
  static QCoro::Task<void> initialize();
  static QCoro::Task<void> registerHandlers();
};

// The handler for push messages received in the background; nothing registers or calls it.
QCoro::Task<void> pushBackgroundHandler(QVariantMap message);

}  // namespace velun
