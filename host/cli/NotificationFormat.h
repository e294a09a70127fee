// What `tallow-host notifications` makes of the notification service's answers and pushes: the
// settings as a table, the pending requests one a line with their trigger and next fire time,
// and each received notification as one line with where it came from. Whatever the app sends is
// shown with its control characters escaped.
#pragma once

#include <string>

#include "base/QILTypes.h"

namespace host {

// A time the app sends as seconds since 1970 in text ("1767225600.000000"), in local time
// "2026-01-01 00:00:00"; "-" for 0, nothing readable, or not a text.
std::string notificationTime(const QILJson& secondsText);

// The trigger kind of an item ("triggerType" text) by name: "Interval", "Calendar", "Location",
// "Remote Push", "Legacy"; "none" for 0 and unknown kinds.
std::string triggerKindName(const QILJson& triggerType);

// The "info" answer: the settings, one a line ("Authorization Status   Authorized (2)"), and the
// device token.
std::string settingsText(const QILJson& info);

// One pending request: identifier, trigger kind and detail, "repeats", the next fire time, and
// its title or body.
std::string pendingLine(const QILJson& item);

// One received notification: arrival time, source, trigger kind, identifier, title and body,
// and the user's action when there is one.
std::string receivedLine(const QILJson& item);

}  // namespace host
