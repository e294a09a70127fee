#include "runtime/QILService.h"

#include "runtime/QILConsole.h"
#include "platform/system/Log.h"

void QILService::onServiceInit() { qilConsoleLog("service \"%s\" created", serviceClass().serviceName.c_str()); }

void QILRequest::finishWithBody(const QILJson& body, QILPayload payload) {
  if (finished_.exchange(true)) {
    platform::NSLog("[Tallowmere]: request \"%s\"/\"%s\" finished more than once; later answer dropped",
                    service.c_str(), action.c_str());
    return;
  }
  ResponseBlock block = std::move(responseBlock);
  responseBlock = nullptr;
  if (block) block(body, std::move(payload), shared_from_this());
}
