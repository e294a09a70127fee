// The commands of tallow-host. Each returns the process's exit status: 0 success, 1 failure
// (one message on standard error), 2 usage error, 3 the app answered with an "errorCode".
// serve is defined with the program (host/app/ServeCommand.cpp), the client commands in
// host/cli/; both share these statuses, and main.cpp picks the command.
#pragma once

#include "host/common/CommandLine.h"

namespace host {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAppError = 3;

// Runs the host until SIGINT or SIGTERM. Call it before any other thread of the process starts:
// it blocks those signals so that only it receives them.
int runServe(const Invocation& invocation);
// Prints the fingerprint of the host's key.
int runKey(const Invocation& invocation);

int runApps(const Invocation& invocation);
// Prints a new login address of the web page.
int runPage(const Invocation& invocation);
int runCall(const Invocation& invocation);
int runEvents(const Invocation& invocation);
int runRuns(const Invocation& invocation);
// Writes an app's records as JSON lines (the form earlier hosts kept them in).
int runExport(const Invocation& invocation);

// The file verbs (FileCommands.cpp) and the console (ConsoleCommand.cpp). watch and console run
// until SIGINT or SIGTERM, like serve: call them before any other thread of the process starts.
int runTree(const Invocation& invocation);
int runGet(const Invocation& invocation);
int runPut(const Invocation& invocation);
int runRm(const Invocation& invocation);
int runMkdir(const Invocation& invocation);
int runWatch(const Invocation& invocation);
int runConsole(const Invocation& invocation);
// The network monitor (NetworkCommand.cpp); net --follow runs until SIGINT or SIGTERM.
int runNet(const Invocation& invocation);

// The inspector verbs (InspectorCommands.cpp): who the app is, its user defaults, its
// keychain items, its string tables.
int runInfo(const Invocation& invocation);
int runDefaults(const Invocation& invocation);
int runKeychain(const Invocation& invocation);
int runStrings(const Invocation& invocation);

// The screen verbs (host/cli/ScreenCommands.cpp): a screenshot, a tap, the controller tree and
// the device facts.
int runScreenshot(const Invocation& invocation);
int runTap(const Invocation& invocation);
int runUi(const Invocation& invocation);
int runDevice(const Invocation& invocation);

// The web view verb (host/cli/WebCommands.cpp): the pages' console messages live, or one
// script run in the web view the app shows.
int runWeb(const Invocation& invocation);

// The notification verb (host/cli/NotificationCommands.cpp): settings, token and pending
// requests, or the received notifications live.
int runNotifications(const Invocation& invocation);

// Runs a program with the agent preloaded and pointed at the host (host/cli/RunCommand.cpp);
// its exit status is the program's.
int runRun(const Invocation& invocation);

}  // namespace host
