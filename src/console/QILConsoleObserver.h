// Console capture: takes over standard error and standard output so that everything the app
// writes there is handed, chunk by chunk, to the console service, and still reaches where it
// went before. Each captured descriptor points at a pipe that one reader thread drains.
#pragma once

#include <atomic>
#include <future>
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
  // When the previous destination takes spliced pages (a pipe, or a file not opened for
  // appending): each chunk's pages are moved from the capture's pipe into the relay pipe,
  // teed from there into the copy pipe, which is read for the text handed on, and then
  // spliced from the relay on to backupFd. The app's writes contend only with the move, and
  // the echo copies nothing. -1 otherwise, or once splicing has failed; the echo then writes
  // the bytes read.
  int relayReadFd = -1;
  int relayWriteFd = -1;
  int copyReadFd = -1;
  int copyWriteFd = -1;
  // Set before stopFd is written: what stop did to the descriptors before asking happens before
  // what the reader does after it has seen the request.
  std::atomic<bool> stopAsked{false};
  std::thread readThread;
  QILConsoleTextDecoder decoder;  // touched only by readThread
  // Set by the reader once it has handed on what the pipe held when stop was asked: true when
  // writers outside this process (children that inherited the descriptor) still hold the pipe
  // and the reader goes on forwarding their output to the previous destination.
  std::promise<bool> captureEnded;
  std::atomic<bool> forwardingDone{false};  // the forwarder has met the end and closed its ends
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
  // Gives the descriptors back at once and ends the capture in bounded time, whatever still
  // writes to the pipes. Everything the pipes held when it was called has been handed on and
  // echoed when it returns. A child process that inherited a captured descriptor keeps its
  // pipe: what it writes later is forwarded to the previous destination, not handed on, until
  // it closes the pipe.
  void stop();
  bool isMocking() const;

  QILConsoleObserver(const QILConsoleObserver&) = delete;
  QILConsoleObserver& operator=(const QILConsoleObserver&) = delete;

 private:
  QILConsoleObserver() = default;

  std::unique_ptr<QILConsoleMocker> mockFileDescriptor(int fd);
  void readFdThreadEntry(QILConsoleMocker& mocker);
  void redirectReadCompletion(QILConsoleMocker& mocker, const std::uint8_t* bytes, std::size_t size);
  // Hands one chunk of text on to the service, if there is one.
  void handOver(QILConsoleMocker& mocker, std::string bytes);
  // Joins the forwarders that have finished.
  void reapForwarders();

  // Serialises start and stop and guards the fields below; the reader threads never take it,
  // so stop may hold it while it waits for them.
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<QILConsoleMocker>> logMockers;
  bool bMocking = false;
  // Mockers of earlier captures whose pipes children still write to.
  std::vector<std::unique_ptr<QILConsoleMocker>> forwarders_;

  // Guards only the receiver; taken briefly by the reader threads, never held while calling out.
  std::mutex serviceLock_;
  std::weak_ptr<QILConsoleLogReceiver> mConsoleService;
};
