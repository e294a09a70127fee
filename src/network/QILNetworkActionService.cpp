/*
 * Answers the host's requests about network monitoring by driving an observer, a recorder and a
 * cookie store that the constructor is given. Start and stop switch the observer, and stop also
 * clears what the recorder gathered. The other two actions only read: one looks up a cached body
 * in the recorder, the other copies the cookies into a JSON text. Each handler finishes its
 * request exactly once, so a failed lookup is answered too.
 */
#include "network/QILNetworkActionService.h"

#include <utility>

#include "base/QILJsonUtil.h"
#include "base/QILValueFilters.h"
#include "network/QILCurlHook.h"
#include "network/QILNetworkCookie.h"

const QILServiceClass& QILNetworkActionService::clazz() {
  // Built once on first use and never deleted, so references to it stay valid even while static
  // objects are destroyed at exit.
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<QILNetworkActionService>("qil.network")
          .action("start", "onRequestNetworkStart:", &QILNetworkActionService::onRequestNetworkStart)
          .action("stop", "onRequestNetworkStop:", &QILNetworkActionService::onRequestNetworkStop)
          .action("requestResponseBody", "onRequestResponseBody:", &QILNetworkActionService::onRequestResponseBody)
          .action("cookieList", "onRequestCookieList:", &QILNetworkActionService::onRequestCookieList)
          .build());
  return clazz;
}

namespace {

std::shared_ptr<QILNetworkObserver> sharedObserverPointer() {
  // shared_from_this needs the shared observer to be owned by a shared_ptr already; otherwise it
  // throws std::bad_weak_ptr.
  return QILNetworkObserver::sharedObserver().shared_from_this();
}

}  // namespace

QILNetworkActionService::QILNetworkActionService()
    : QILNetworkActionService(sharedObserverPointer(), QILNetworkRecorder::sharedPointer(),
                              platform::HTTPCookieStorage::sharedHTTPCookieStorage()) {}

QILNetworkActionService::QILNetworkActionService(std::shared_ptr<QILNetworkObserver> observer,
                                                 std::shared_ptr<QILNetworkRecorder> recorder,
                                                 platform::HTTPCookieStorage& cookieStorage)
    : observer_(std::move(observer)), recorder_(std::move(recorder)), cookieStorage_(cookieStorage) {}

void QILNetworkActionService::onServiceInit() {
  QILService::onServiceInit();
  recorder_->clearContext();
}

void QILNetworkActionService::onRequestNetworkStart(const std::shared_ptr<QILRequest>& request) {
  // Asked for on each start, before the observer is switched on; stopping has no matching call to
  // remove it.
  QILCurlHook::install();
  observer_->start();
  request->finish();
}

void QILNetworkActionService::onRequestNetworkStop(const std::shared_ptr<QILRequest>& request) {
  observer_->stop();
  recorder_->clearRecordedActivity();
  request->finish();
}

void QILNetworkActionService::onRequestResponseBody(const std::shared_ptr<QILRequest>& request) {
  // Only a plain file name can name a cached body (the recorder refuses anything else too).
  std::optional<QILBytes> body;
  // A body that is no object, or a requestId that is missing or not a text, ends in the same
  // "false" answer as an uncached body.
  if (request->body.is_object()) {
    auto it = request->body.find("requestId");
    if (it != request->body.end() && it->is_string()) {
      body = recorder_->cachedResponseBodyForTransaction(it->get<std::string>());
    }
  }
  if (body) {
    request->finishWithBody({{"success", qilvf_const_strtrue()}}, qilMakePayload(std::move(*body)));
  } else {
    request->finishWithBody({{"success", qilvf_const_strfalse()}});
  }
}

void QILNetworkActionService::onRequestCookieList(const std::shared_ptr<QILRequest>& request) {
  QILJson list = QILJson::array();
  for (const platform::HTTPCookie& cookie : cookieStorage_.cookies()) {
    list.push_back(QILNetworkCookie::cookieWithHttpCookie(cookie).dicPresentation());
  }
  const std::optional<std::string> text = qil_jsonPresentation(list);
  // The list travels as one JSON text inside the answer, not as a nested array.
  request->finishWithBody({{"list", qilvf_safestringfy(text ? QILJson(*text) : QILJson(nullptr))}});
}
