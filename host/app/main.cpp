// tallow-host: the desktop side of Tallowmere (see `tallow-host --help`).
#include <iostream>
#include <string>
#include <vector>

#include "host/common/CommandLine.h"
#include "host/common/Commands.h"
#include "platform/dispatch/Queue.h"

int main(int argc, char** argv) {
  // The host is a process of its own: its sockets and engines may use every CPU it may run on.
  platform::Queue::setIoThreads(platform::Queue::usableCpuCount());
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = host::parseCommandLine(args);
  if (!parsed.invocation) {
    std::cerr << "tallow-host: " << parsed.error << "\n(see tallow-host --help)\n";
    return host::kExitUsage;
  }
  const host::Invocation& inv = *parsed.invocation;
  if (inv.flag("version")) {
    std::cout << "tallow-host " << TALLOW_VERSION << "\n";
    return host::kExitOk;
  }
  if (inv.flag("help") || inv.command == "help") {
    std::cout << host::usageText();
    return host::kExitOk;
  }
  if (inv.command == "serve") return host::runServe(inv);
  if (inv.command == "key") return host::runKey(inv);
  if (inv.command == "apps") return host::runApps(inv);
  if (inv.command == "page") return host::runPage(inv);
  if (inv.command == "call") return host::runCall(inv);
  if (inv.command == "events") return host::runEvents(inv);
  if (inv.command == "runs") return host::runRuns(inv);
  if (inv.command == "export") return host::runExport(inv);
  if (inv.command == "tree") return host::runTree(inv);
  if (inv.command == "get") return host::runGet(inv);
  if (inv.command == "put") return host::runPut(inv);
  if (inv.command == "rm") return host::runRm(inv);
  if (inv.command == "mkdir") return host::runMkdir(inv);
  if (inv.command == "watch") return host::runWatch(inv);
  if (inv.command == "console") return host::runConsole(inv);
  if (inv.command == "net") return host::runNet(inv);
  if (inv.command == "info") return host::runInfo(inv);
  if (inv.command == "defaults") return host::runDefaults(inv);
  if (inv.command == "keychain") return host::runKeychain(inv);
  if (inv.command == "strings") return host::runStrings(inv);
  if (inv.command == "screenshot") return host::runScreenshot(inv);
  if (inv.command == "tap") return host::runTap(inv);
  if (inv.command == "ui") return host::runUi(inv);
  if (inv.command == "device") return host::runDevice(inv);
  if (inv.command == "web") return host::runWeb(inv);
  if (inv.command == "notifications") return host::runNotifications(inv);
  if (inv.command == "run") return host::runRun(inv);
  std::cerr << "tallow-host: unknown command \"" << inv.command << "\"\n";
  return host::kExitUsage;
}
