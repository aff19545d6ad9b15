#include "app/ui/composer/address.h"

#include <QSet>

#include "app/mail/mail_hub.h"

namespace velun::composer {

namespace {

// "^(.*)<([^>]+)>$" by hand: the last "<" after which a non-empty run without ">" reaches the
// closing ">" (a greedy name takes the last such "<").
bool splitNamed(const QString &piece, QString *name, QString *address) {
  const qsizetype n = piece.size();
  if (n < 3 || piece.back() != u'>') return false;
  const qsizetype open = piece.lastIndexOf(u'<', n - 3);
  if (open < 0) return false;
  const qsizetype innerGt = piece.lastIndexOf(u'>', n - 2);
  if (innerGt > open) return false;
  *name = piece.left(open);
  *address = piece.mid(open + 1, n - open - 2);
  return true;
}

}  // namespace

QList<MailAddress> parseAddresses(const QString &line) {
  QList<MailAddress> out;
  qsizetype start = 0;
  for (qsizetype i = 0; i <= line.size(); ++i) {
    if (i < line.size() && line[i] != u',' && line[i] != u';') continue;
    const QString piece = line.mid(start, i - start).trimmed();
    start = i + 1;
    if (piece.isEmpty()) continue;
    QString name, address;
    if (splitNamed(piece, &name, &address)) {
      name = name.trimmed();
      name.remove(u'"');
      out.append({name, address.trimmed()});
    } else if (piece.contains(u'@')) {
      out.append({QString(), piece});
    }
  }
  return out;
}

QString fmtAddr(const MailAddress &address) {
  if (address.name.isEmpty()) return address.address;
  return address.name + QStringLiteral(" <") + address.address + u'>';
}

QStringList known(const QList<MsgPtr> &msgs) {
  QStringList out;
  QSet<QString> seen;
  auto take = [&](const QList<MailAddress> &list) {
    for (const MailAddress &a : list) {
      const QString key = a.address.toLower();
      if (seen.contains(key)) continue;
      seen.insert(key);
      out.append(fmtAddr(a));
    }
  };
  for (const MsgPtr &m : msgs) {
    if (!m || !m->mime) continue;
    take(m->mime->from());
    take(m->mime->to());
    take(m->mime->cc());
  }
  return out;
}

QStringList suggestionsFor(const QString &fieldText, const QStringList &known) {
  const QString query = fieldText.mid(fieldText.lastIndexOf(u',') + 1).trimmed().toLower();
  QStringList out;
  if (query.size() < 2) return out;
  for (const QString &entry : known) {
    if (!entry.toLower().contains(query)) continue;
    out.append(entry);
    if (out.size() == kMaxSuggestions) break;
  }
  return out;
}

QString textAfterSelecting(const QString &fieldText, const QString &suggestion) {
  QStringList pieces = fieldText.split(u',');
  pieces.removeLast();
  QStringList kept;
  for (const QString &p : pieces)
    if (const QString t = p.trimmed(); !t.isEmpty()) kept.append(t);
  kept.append(suggestion);
  return kept.join(QStringLiteral(", ")) + QStringLiteral(", ");
}

}  // namespace velun::composer
