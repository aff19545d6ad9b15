#pragma once
// Address lines as the composer reads and writes them, and the suggestions offered while one
// is typed. No widget here: the address field sits on these functions.
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

#include "platform/mail/records.h"

namespace velun {
class Msg;
using MsgPtr = std::shared_ptr<Msg>;
}  // namespace velun

namespace velun::composer {

using platform::mail::MailAddress;

// Every address of a typed line, in the order typed: pieces split at "," and ";"; a piece
// "Name <addr>" gives that name (double quotes removed) and address, any other piece is taken
// as a bare address only when it holds "@". Never fails.
QList<MailAddress> parseAddresses(const QString &line);

// "Name <addr>", or the address alone when the name is empty.
QString fmtAddr(const MailAddress &address);

// The suggestion list over listed messages (newest first): From, then To, then Cc addresses
// of each message, each address once (compared in lower case), at its first occurrence.
QStringList known(const QList<MsgPtr> &msgs);

inline constexpr int kMaxSuggestions = 8;
// What is offered for the field's text: the entries of `known` holding the text after the last
// ",", trimmed and in lower case, once that is at least two characters long; at most eight.
QStringList suggestionsFor(const QString &fieldText, const QStringList &known);

// The field's text once `suggestion` is chosen: the complete addresses before the one being
// typed, then the suggestion, each followed by ", ".
QString textAfterSelecting(const QString &fieldText, const QString &suggestion);

}  // namespace velun::composer
