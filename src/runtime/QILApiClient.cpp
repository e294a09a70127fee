#include "runtime/QILApiClient.h"

#include "runtime/QILDispatcher.h"
#include "base/QILValueFilters.h"
#include "platform/dispatch/Queue.h"
#include "protocol/QILProtocolConstants.h"

QILApiClient& QILApiClient::sharedApi() {
  static std::shared_ptr<QILApiClient>& client = *new std::shared_ptr<QILApiClient>(std::make_shared<QILApiClient>());
  return *client;
}

void QILApiClient::setProtocol(std::shared_ptr<QILProtocol> protocol) {
  mProtocol = std::move(protocol);
  if (mProtocol) mProtocol->setDelegate(weak_from_this());
}

std::shared_ptr<QILProtocol> QILApiClient::protocol() const { return mProtocol; }

void QILApiClient::performInMainQueue(std::function<void()> task) { platform::Queue::main().async(std::move(task)); }

void QILApiClient::requestWithService(const std::string& service, const std::string& action, const QILJson& body,
                                      QILPayload payload, ProgressBlock progressChanged, SuccessBlock onSuccess,
                                      FailedBlock onFailed, std::shared_ptr<platform::AsyncSocket> overSocket) {
  QILJson envelope = QILJson::object();
  envelope["api"] = {{"service", qilvf_safestringfy(QILJson(service))}, {"action", qilvf_safestringfy(QILJson(action))}};
  envelope["userinfo"] = body.is_object() ? body : QILJson::object();
  _requestWithBody(std::move(envelope), std::move(payload), std::move(progressChanged), std::move(onSuccess),
                   std::move(onFailed), std::move(overSocket));
}

void QILApiClient::_requestWithBody(QILJson envelope, QILPayload payload, ProgressBlock progressChanged,
                                    SuccessBlock onSuccess, FailedBlock onFailed,
                                    std::shared_ptr<platform::AsyncSocket> overSocket) {
  if (!mProtocol) {
    if (onFailed) performInMainQueue([onFailed] { onFailed(QILError{kQILErrorDomain, kQILErrorCodeNotConnected, "not connected"}); });
    return;
  }
  auto progress = [progressChanged](std::shared_ptr<QILSession> session) {
    if (!progressChanged) return;
    performInMainQueue([progressChanged, session] { progressChanged(session->progress()); });
  };
  // The call counts as outstanding until its callback has run on the main queue (the callbacks
  // of senders start their next push there), whichever way the session ends.
  outstanding_.fetch_add(1);
  std::weak_ptr<QILApiClient> weakSelf = weak_from_this();
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto settle = [weakSelf, settled] {
    if (settled->exchange(true)) return;
    if (auto self = weakSelf.lock()) self->outstanding_.fetch_sub(1);
  };
  auto success = [onSuccess, onFailed, settle](std::shared_ptr<QILSession> session) {
    performInMainQueue([onSuccess, onFailed, settle, session] {
      const QILJson& body = session->response ? session->response->body : QILJson();
      if (body.is_object() && body.contains(kQILApiErrorCodeKey)) {
        if (onFailed) onFailed(QILError{kQILApiErrorUserDomain, qilvf_integerValue(body[kQILApiErrorCodeKey]), ""});
      } else if (onSuccess) {
        onSuccess(body.is_object() ? body : QILJson::object(), session->response ? session->response->payload : nullptr);
      }
      settle();
    });
  };
  auto failed = [onFailed, settle](std::shared_ptr<QILSession> session) {
    performInMainQueue([onFailed, settle, session] {
      if (onFailed) onFailed(session->error);
      settle();
    });
  };
  mProtocol->requestWithBody(std::move(envelope), std::move(payload), progress, progress, success, failed,
                             std::move(overSocket));
}

void QILApiClient::protocolDidReceiveRequest(const std::shared_ptr<QILSession>& session) {
  const QILJson& body = session->response ? session->response->body : QILJson();
  QILPayload payload = session->response ? session->response->payload : nullptr;
  std::weak_ptr<QILApiClient> weakSelf = weak_from_this();
  auto reply = [weakSelf](const QILJson& answer, QILPayload answerPayload, std::weak_ptr<QILSession> weakSession) {
    auto self = weakSelf.lock();
    auto finished = weakSession.lock();
    if (self && finished) self->responseSession(finished, answer, std::move(answerPayload));
  };
  if (session->response && !session->response->bodyError.empty()) {
    QILDispatcher::refuseRequest(session->response->bodyError, session, reply);
    return;
  }
  QILDispatcher::sharedDispatcher().dispatchRequest(body, std::move(payload), session, std::move(reply));
}

void QILApiClient::responseSession(const std::shared_ptr<QILSession>& session, const QILJson& body,
                                   QILPayload payload, ProgressBlock progressChanged, AnswerSuccessBlock onSuccess,
                                   FailedBlock onFailed) {
  if (!mProtocol || !session) return;
  QILSessionCallback progress = nullptr, success = nullptr, failed = nullptr;
  if (progressChanged) progress = [progressChanged](std::shared_ptr<QILSession> s) { progressChanged(s->progress()); };
  if (onSuccess) success = [onSuccess](std::shared_ptr<QILSession>) { onSuccess(); };
  if (onFailed) failed = [onFailed](std::shared_ptr<QILSession> s) { onFailed(s->error); };
  mProtocol->responseSession(session, body.is_null() ? QILJson::object() : body, std::move(payload), progress, success,
                             failed);
}
