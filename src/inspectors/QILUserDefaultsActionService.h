// The user defaults service ("qil.userdefaults"): the host reads a whole defaults domain of the
// app and changes it (replace one value, add a text value, remove a key).
//
// Every request names its domain with "suitename": a non-empty text selects that suite, anything
// else the app's standard defaults. Whole values travel as keyed archives in the payload.
//
// "updateValue" stores the archived value under "key" and answers with the empty reply. When it
// cannot (no key or an empty one, a key that is no text, no payload, or a payload that is no
// keyed archive of property-list values) it changes nothing and answers
// {"success": 0, "reason": text} instead, which a host that expects the empty reply ignores.
#pragma once

#include <memory>

#include "base/QILTypes.h"
#include "runtime/QILService.h"
#include "platform/foundation/UserDefaults.h"

// The request body key that names the suite.
extern const char kUserDefaultSuiteName[];  // "suitename"

class QILUserDefaultsActionService : public QILServiceBase<QILUserDefaultsActionService> {
 public:
  static const QILServiceClass& clazz();

  void onRequestData(const std::shared_ptr<QILRequest>& request);     // "requestData"
  void onUpdateValue(const std::shared_ptr<QILRequest>& request);     // "updateValue"
  void onAddRequest(const std::shared_ptr<QILRequest>& request);      // "add"
  void onRemoveRequest(const std::shared_ptr<QILRequest>& request);   // "remove"

  // The suite's store for a non-empty text, else the standard one.
  static platform::UserDefaults userDefaultsWithSuiteName(const QILJson& suiteName);
};
