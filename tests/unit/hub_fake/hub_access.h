#pragma once
// What hub tests read or set beyond the screens' accessors: the hub's bookkeeping per account,
// the hidden set, and a view shown without running its refresh.
#include <QSet>
#include <QString>
#include <QStringList>

#include "app/mail/mail_hub.h"

namespace velun {

class MailHubTestAccess {
 public:
  static ClientPtr client(const MailHub &hub, const QString &id) { return hub.clients_.value(id); }
  static qsizetype clientCount(const MailHub &hub) { return hub.clients_.size(); }
  // The account loses its main connection as if it had never connected (the client stays open).
  static void forgetClient(MailHub &hub, const QString &id) { hub.clients_.remove(id); }

  static QSet<QString> &hidden(MailHub &hub) { return hub.hidden_; }
  static QStringList &blocked(MailHub &hub) { return hub.blocked_; }
  // Shows v with an empty list, without reading its cache or refreshing it.
  static void showEmpty(MailHub &hub, const MailView &v) {
    hub.view_ = v;
    hub.msgs_ = {};
  }

  // 0 and false when the account has no paging for the view.
  static int page(const MailHub &hub, const QString &id) { return hub.pages_.value(id, 0); }
  static bool more(const MailHub &hub, const QString &id) { return hub.more_.value(id, false); }
  static QList<quint32> sortedUids(const MailHub &hub, const QString &id) { return hub.sortedUids_.value(id); }
  static bool sortedFull(const MailHub &hub, const QString &id) { return hub.sortedFull_.value(id, false); }

  static qsizetype previewClientCount(const MailHub &hub) { return hub.previewClients_.size(); }
  static bool previewConnecting(const MailHub &hub) { return !hub.previewFlights_.isEmpty(); }
};

}  // namespace velun
