// The keychain service ("qil.keychain"): the host lists the app's password items (attributes and
// an opaque handle per item, never a secret) and fetches the secret of one item by its handle.
//
// "type" 1 selects internet passwords, anything else generic passwords. The handle is the item's
// persistent reference as standard Base64. Every failure of "getPassword" gives the same empty
// reply, and nothing of an item is ever logged.
#pragma once

#include <memory>

#include "base/QILTypes.h"
#include "runtime/QILService.h"

class QILKeyChainActionService : public QILServiceBase<QILKeyChainActionService> {
 public:
  static const QILServiceClass& clazz();

  void onRequestItemList(const std::shared_ptr<QILRequest>& request);      // "list"
  void onRequestItemPassword(const std::shared_ptr<QILRequest>& request);  // "getPassword"

  // The item records of one kind, in the keychain's order; an empty array when there are none
  // or the keychain cannot be read. A record holds an attribute only when the item has it.
  static QILJson fetchGenericPasswordList();
  static QILJson fetchInternetPasswordList();
};
