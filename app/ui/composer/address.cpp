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

// The end of the quoted string that opens at `open` (the index of its closing quote), or -1
// when it is never closed. A backslash quotes the next character (RFC 5322 3.2.4).
qsizetype quoteEnd(QStringView text, qsizetype open) {
  for (qsizetype i = open + 1; i < text.size(); ++i) {
    if (text[i] == u'\\') ++i;
    else if (text[i] == u'"') return i;
  }
  return -1;
}

// The pieces of `text` between the separators that stand outside quoted strings. A quote that
// is never closed is an ordinary character, as are the quotes after it.
QStringList splitOutsideQuotes(const QString &text, QStringView separators) {
  QStringList pieces;
  qsizetype start = 0;
  bool closable = true;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'"' && closable) {
      const qsizetype end = quoteEnd(text, i);
      if (end < 0) closable = false;
      else i = end;
    } else if (separators.contains(text[i])) {
      pieces.append(text.mid(start, i - start));
      start = i + 1;
    }
  }
  pieces.append(text.mid(start));
  return pieces;
}

// A display name as typed: one whole quoted string is read as RFC 5322 writes it (escapes
// undone, commas kept); otherwise every double quote is dropped.
QString nameOf(QString typed) {
  typed = typed.trimmed();
  if (typed.size() >= 2 && typed.front() == u'"' && quoteEnd(typed, 0) == typed.size() - 1) {
    QString out;
    for (qsizetype i = 1; i < typed.size() - 1; ++i) {
      if (typed[i] == u'\\' && i + 1 < typed.size() - 1) ++i;
      out += typed[i];
    }
    return out;
  }
  typed.remove(u'"');
  return typed.trimmed();
}

// RFC 5322 specials and controls: a name holding one is written as a quoted string.
bool needsQuotes(const QString &name) {
  for (QChar c : name)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || QStringView(u"()<>[]:;@\\,.\"").contains(c)) return true;
  return false;
}

}  // namespace

QList<MailAddress> parseAddresses(const QString &line) {
  QList<MailAddress> out;
  for (const QString &raw : splitOutsideQuotes(line, u",;")) {
    const QString piece = raw.trimmed();
    if (piece.isEmpty()) continue;
    QString name, address;
    if (splitNamed(piece, &name, &address)) {
      out.append({nameOf(name), address.trimmed()});
    } else if (piece.contains(u'@')) {
      out.append({QString(), piece});
    }
  }
  return out;
}

QString fmtAddr(const MailAddress &address) {
  if (address.name.isEmpty()) return address.address;
  QString name = address.name;
  if (needsQuotes(name)) {
    name.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
    name = u'"' + name + u'"';
  }
  return name + QStringLiteral(" <") + address.address + u'>';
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
  const QString query = splitOutsideQuotes(fieldText, u",").last().trimmed().toLower();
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
  QStringList pieces = splitOutsideQuotes(fieldText, u",");
  pieces.removeLast();
  QStringList kept;
  for (const QString &p : pieces)
    if (const QString t = p.trimmed(); !t.isEmpty()) kept.append(t);
  kept.append(suggestion);
  return kept.join(QStringLiteral(", ")) + QStringLiteral(", ");
}

}  // namespace velun::composer
