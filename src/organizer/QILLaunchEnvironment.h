// What a launcher (tallow-host run) tells the agent through the environment, for a program that
// was not built with the agent and whose arguments are its own:
//
//   TALLOW_HOST_ADDRESS   "address:port" of the host (read with the launch options)
//   TALLOW_CAPTURE        monitors on from the start: a comma-separated list of "network"
//                         and "console" (unknown words are ignored)
//   TALLOW_EXIT_FLUSH_MS  the longest the process waits at exit for the host to take what the
//                         agent still holds (default 1000, at most 10000; 0: the agent does
//                         nothing at exit)
//   TALLOW_CHILDREN       "1": programs this one runs get the agent too; otherwise the agent
//                         takes itself out of LD_PRELOAD at start, so that they run without it
//   TALLOW_NOTICES        where the agent's own notices go: a file (appended), or "off";
//                         standard output when not set
//
// Exit. At a normal exit (exit, return from main) and at a signal that ends the process by
// default and can be caught (SIGHUP, SIGINT, SIGQUIT, SIGTERM, when the program left it at its
// default), the agent pushes what it recorded and has not delivered, waiting at most the bound,
// and then lets the process go (a signal is raised again with its default action, so the
// process ends as it would have). Without a host connected, or being connected to, it waits for
// nothing. _exit, SIGKILL and a crash skip this: what was recorded in the last few milliseconds
// before them (the hooks hand transfers over every 10 ms) is lost.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

struct QILLaunchEnvironment {
  bool captureNetwork = false;
  bool captureConsole = false;
  std::chrono::milliseconds exitFlushBound{1000};
  bool children = false;
  std::optional<std::string> noticeFile;  // "off" becomes "" (dropped)

  static constexpr std::chrono::milliseconds kMaxExitFlushBound{10000};

  // `lookup` gives a variable's value, none when it is not set.
  static QILLaunchEnvironment read(const std::function<std::optional<std::string>(const char*)>& lookup);
  static QILLaunchEnvironment fromProcess();
};

// LD_PRELOAD without the entries that name the library `libraryPath` (by path or file name);
// entries are separated by colons or spaces, as the dynamic loader reads them.
std::string qilPreloadWithout(const std::string& preload, const std::string& libraryPath);

// Applies the environment at start-up (on the loading thread, before the app's code runs): first
// the notices and the children, before anything logs; then, once the services are registered,
// the monitors and the exit delivery.
void qilApplyLaunchEnvironment(const QILLaunchEnvironment& environment);
void qilStartLaunchMonitors(const QILLaunchEnvironment& environment);

// What the exit path does: pushes what is held, waiting at most the bound (tests call it).
struct QILExitDeliveryReport {
  bool delivered = false;
  std::chrono::milliseconds waited{0};
  std::string left;
};
QILExitDeliveryReport qilDeliverAtExit(std::chrono::milliseconds bound);
