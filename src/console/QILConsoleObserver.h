// Console capture: takes over standard error and standard output so that everything the app
// writes there is handed, chunk by chunk, to the console service, and still reaches where it
// went before. Each captured descriptor points at a pipe that one reader thread drains.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/QILConsoleTextDecoder.h"

// Receives captured console text: the console service.
class QILConsoleLogReceiver {
 public:
  virtual ~QILConsoleLogReceiver() = default;
  // Called on a capture reader thread for every chunk of text; must only enqueue, since the
  // app's writes wait while the reader is busy.
  virtual void onReceiveNewLog(std::string text) = 0;
};

// One captured descriptor.
struct QILConsoleMocker {
  int oldFd = -1;           // the captured descriptor number (1 or 2)
  int backupFd = -1;        // a duplicate of it made before the capture: the previous destination
  int readFileHandle = -1;  // the read end of the capture's pipe (non-blocking)
  int stopFd = -1;          // readable once the reader thread is asked to end
  std::thread readThread;
  QILConsoleTextDecoder decoder;  // touched only by readThread
};

class QILConsoleObserver {
 public:
  // The one observer, made on first use.
  static QILConsoleObserver& sharedObserver();

  // The receiver of captured text (not owned). Without one, output only reaches the previous
  // destination.
  void setActionService(std::weak_ptr<QILConsoleLogReceiver> service);

  // Captures standard error, then standard output; does nothing when the capture is on.
  void start();
  // Gives the descriptors back and ends the reader threads. Everything written before the
  // call has been handed on and echoed when it returns.
  void stop();
  bool isMocking() const;

  QILConsoleObserver(const QILConsoleObserver&) = delete;
  QILConsoleObserver& operator=(const QILConsoleObserver&) = delete;

 private:
  QILConsoleObserver() = default;

  std::unique_ptr<QILConsoleMocker> mockFileDescriptor(int fd);
  void readFdThreadEntry(QILConsoleMocker& mocker);
  void redirectReadCompletion(QILConsoleMocker& mocker, const std::uint8_t* bytes, std::size_t size);

  // Serialises start and stop and guards the fields below; the reader threads never take it,
  // so stop may hold it while it waits for them.
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<QILConsoleMocker>> logMockers;
  bool bMocking = false;

  // Guards only the receiver; taken briefly by the reader threads, never held while calling out.
  std::mutex serviceLock_;
  std::weak_ptr<QILConsoleLogReceiver> mConsoleService;
};
