/*
 * Passes each socket event on synchronously, locking the weak engine pointer anew for every data
 * event, so events that come after the engine is destroyed are dropped.
 */
#include "protocol/QILSocketForwarder.h"

#include "protocol/QILProtocol.h"

QILSocketForwarder::QILSocketForwarder(std::weak_ptr<QILProtocol> engine, DisconnectBlock onDisconnect)
    : engine_(std::move(engine)), onDisconnect_(std::move(onDisconnect)) {}

// Never consults the engine, so the disconnect is reported even once the engine is gone; calling
// an empty std::function would throw, hence the test.
void QILSocketForwarder::socketDidDisconnect(platform::AsyncSocket& socket, const QILOptionalError& error) {
  if (onDisconnect_) onDisconnect_(socket, error);
}

void QILSocketForwarder::socketDidWriteData(platform::AsyncSocket& socket, long tag) {
  if (auto engine = engine_.lock()) engine->socketDidWriteData(socket, tag);
}

void QILSocketForwarder::socketDidReadData(platform::AsyncSocket& socket, QILBytes data, long tag) {
  if (auto engine = engine_.lock()) engine->socketDidReadData(socket, std::move(data), tag);
}

double QILSocketForwarder::shouldTimeoutWrite(platform::AsyncSocket& socket, long tag, double elapsed,
                                              std::size_t bytesDone) {
  // The local shared_ptr keeps the engine alive until its answer is back.
  auto engine = engine_.lock();
  return engine ? engine->shouldTimeoutWrite(socket, tag, elapsed, bytesDone) : 0;
}

double QILSocketForwarder::shouldTimeoutRead(platform::AsyncSocket& socket, long tag, double elapsed,
                                             std::size_t bytesDone) {
  // With the engine gone the answer is 0, whatever elapsed and bytesDone say.
  auto engine = engine_.lock();
  return engine ? engine->shouldTimeoutRead(socket, tag, elapsed, bytesDone) : 0;
}
