// What the network hooks cost the app. The same methods are sent to a hooked class and to an
// identical class the hooks never touched, in one run: with monitoring off a class-method wrapper
// should cost about one flag read more than the original, a delegate wrapper the duplicate
// guard's mark on the connection. With monitoring on, the calling thread's share of recording.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "network/QILNetworkHooks.h"
#include "network/QILNetworkObserver.h"
#include "network/QILNetworkRecorder.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/urlloading/URLLoadingMessages.h"

using namespace platform;

namespace {

Selector sel(const char* name) { return NSSelectorFromString(name); }

const Selector kSync = sel("sendSynchronousRequest:returningResponse:error:");
const Selector kData = sel("connection:didReceiveData:");

// A connection class with the synchronous class method (answers at once), and a delegate class
// with the data callback; each registered twice, under a hooked and an unhooked name.
Class connectionClass(const char* name) {
  Class cls = objc_registerClass(name);
  class_addMethod(objc_getMetaClass(cls), kSync,
                  imp_implementationWithBlock([](const Id&, Selector, URLRequest, std::optional<HTTPURLResponse>* response,
                                                 QILOptionalError*) -> std::optional<QILBytes> {
                    if (response != nullptr) *response = HTTPURLResponse{};
                    return QILBytes{'o', 'k'};
                  }),
                  "@@:@^@^@");
  class_addMethod(cls, sel("cancel"), imp_implementationWithBlock([](const Id&, Selector) {}), "v@:");
  return cls;
}

Class delegateClass(const char* name) {
  Class cls = objc_registerClass(name);
  class_addMethod(cls, kData, imp_implementationWithBlock([](const Id&, Selector, Id, QILBytes data) {
                    benchmark::DoNotOptimize(data.data());
                  }),
                  "v@:@@");
  return cls;
}

struct Setup {
  Class hooked = nullptr, plain = nullptr, hookedDelegate = nullptr, plainDelegate = nullptr;
  std::shared_ptr<QILNetworkObserver> observer;
  Setup() {
    hooked = connectionClass("NSURLConnection");
    hookedDelegate = delegateClass("BenchHookedDelegate");
    // Pushes succeed at once; bodies go to a folder of the run's own.
    auto recorder = QILNetworkRecorder::make(
        {[] { return true; }, [](const QILJson&, std::function<void()> ok, std::function<void()>) { ok(); }},
        "/tmp/tallow-bench-network-hooks");
    recorder->setBodyCacheByteLimit(1);  // the bodies here are two bytes: none is written
    observer = QILNetworkObserver::make(recorder);
    QILNetworkHooks::setObserver(observer);
    observer->start();
    observer->stop();
    // Registered after the installation pass: never hooked.
    plain = connectionClass("BenchPlainConnection");
    plainDelegate = delegateClass("BenchPlainDelegate");
  }
};

Setup& setup() {
  static Setup* const made = new Setup();
  return *made;
}

void syncSend(benchmark::State& state, Class cls, bool monitoring) {
  setup().observer->setEnabled(monitoring);
  const Id receiver = objc_classObject(cls);
  const URLRequest request = URLRequest::requestWithURL(*URL::URLWithString("http://127.0.0.1/bench"));
  for (auto _ : state) {
    std::optional<HTTPURLResponse> response;
    QILOptionalError error;
    auto data = objc_msgSend<std::optional<QILBytes>>(receiver, kSync, request, &response, &error);
    benchmark::DoNotOptimize(data);
  }
  setup().observer->setEnabled(false);
}

void BM_SyncClassMethodUnhooked(benchmark::State& state) { syncSend(state, setup().plain, false); }
void BM_SyncClassMethodHookedMonitoringOff(benchmark::State& state) { syncSend(state, setup().hooked, false); }
void BM_SyncClassMethodHookedMonitoringOn(benchmark::State& state) { syncSend(state, setup().hooked, true); }
BENCHMARK(BM_SyncClassMethodUnhooked);
BENCHMARK(BM_SyncClassMethodHookedMonitoringOff);
// Bounded: the recorder's queue takes the rest of the work and must not pile up without end.
BENCHMARK(BM_SyncClassMethodHookedMonitoringOn)->Iterations(20000);

void dataCallback(benchmark::State& state, Class cls) {
  const Id delegate = class_createInstance(cls);
  const Id connection = class_createInstance(setup().hooked);
  const QILBytes chunk(1024, 'x');
  for (auto _ : state) objc_msgSend(delegate, kData, connection, chunk);
}

void BM_DelegateDataUnhooked(benchmark::State& state) { dataCallback(state, setup().plainDelegate); }
void BM_DelegateDataHookedMonitoringOff(benchmark::State& state) { dataCallback(state, setup().hookedDelegate); }
BENCHMARK(BM_DelegateDataUnhooked);
BENCHMARK(BM_DelegateDataHookedMonitoringOff);

}  // namespace
BENCHMARK_MAIN();
