/*
 * Each notification and push hook is a coroutine that completes at once and does nothing.
 */
#include "app/notify/notification_service.h"

namespace velun {

QCoro::Task<void> NotificationService::initialize() { co_return; }

QCoro::Task<void> NotificationService::registerHandlers() { co_return; }

QCoro::Task<void> pushBackgroundHandler(QVariantMap) { co_return; }

}  // namespace velun
