// Two network namespaces joined by a veth pair, each with a system bus and an Avahi daemon of
// its own, so that DNS-SD tests send multicast only on that private link and never on the
// machine's real interfaces. Needs root, `ip netns`, dbus-daemon and avahi-daemon.
//
//   testsupport::NetnsAvahi net;
//   if (net.unsupported()) GTEST_SKIP() << net.failure();
//   ASSERT_TRUE(net.ok()) << net.failure();
//   auto host = net.start(0, program, options);      // runs inside namespace 0, its bus set
//   auto result = net.run(1, program, options);      // inside namespace 1, waits
//   net.runInNamespace(0, [&] { /* sockets opened here live in namespace 0 */ });
//
// Namespace i has the address address(i) (10.77.0.1, 10.77.0.2) on its veth end. With the
// dual-stack option each namespace also has IPv6 (loopback ::1, address6(i) fd77::1 and
// fd77::2 on the veth end, a default route over the link so that the namespace has a network
// address of its own), and its daemon answers over IPv6 as well. Every process
// the fixture starts, and everything started through it, is stopped by pid and also receives
// SIGTERM if the test process dies; the namespaces are deleted when the fixture goes, and
// namespaces left behind by a test process that no longer exists are deleted on the next setup.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"

namespace testsupport {

class NetnsAvahi {
 public:
  static constexpr std::size_t kNamespaces = 2;

  struct Options {
    bool dualStack = false;
  };
  NetnsAvahi() : NetnsAvahi(Options{}) {}
  explicit NetnsAvahi(Options options);
  ~NetnsAvahi();
  NetnsAvahi(const NetnsAvahi&) = delete;
  NetnsAvahi& operator=(const NetnsAvahi&) = delete;

  // Ready to use.
  bool ok() const { return ok_; }
  // The machine cannot do this (not root, no namespaces, no daemons): the test should skip.
  bool unsupported() const { return unsupported_; }
  // Why it is not ok, with the daemons' own messages when one of them failed.
  const std::string& failure() const { return failure_; }

  const std::string& name(std::size_t i) const { return spaces_.at(i).name; }
  const std::string& interface(std::size_t i) const { return spaces_.at(i).interface; }
  const std::string& address(std::size_t i) const { return spaces_.at(i).address; }
  const std::string& address6(std::size_t i) const { return spaces_.at(i).address6; }
  // What a process in namespace i needs to reach that namespace's bus (DBUS_SYSTEM_BUS_ADDRESS).
  std::map<std::string, std::string> environment(std::size_t i) const;

  // Runs the program inside namespace i with environment(i) added, and waits for it.
  ProcessResult run(std::size_t i, const std::string& program, ProcessOptions options) const;
  // Starts it inside namespace i in the background; stopped when the result is destroyed.
  std::unique_ptr<BackgroundProcess> start(std::size_t i, const std::string& program, ProcessOptions options) const;
  // Runs fn on a thread of its own that has entered namespace i; sockets it opens stay there.
  // False when the namespace could not be entered.
  bool runInNamespace(std::size_t i, const std::function<void()>& fn) const;

  // The daemons' messages so far (for failure output).
  std::string daemonLogs() const;

 private:
  struct Space {
    std::string name;
    std::string interface;
    std::string address;
    std::string address6;
    std::string busSocket;
    std::unique_ptr<BackgroundProcess> bus;
    std::unique_ptr<BackgroundProcess> avahi;
  };

  void setUp();
  bool setUpLink();
  bool startDaemons(Space& space, std::size_t index);
  void tearDown();
  ProcessOptions inside(std::size_t i, const std::string& program, ProcessOptions options) const;

  Options options_;
  bool ok_ = false;
  bool unsupported_ = false;
  std::string failure_;
  std::string ip_;
  std::string dbusDaemon_;
  std::string avahiDaemon_;
  std::string setpriv_;
  std::unique_ptr<TempDir> dir_;
  std::vector<Space> spaces_;
  std::vector<std::string> created_;  // namespaces to delete
};

}  // namespace testsupport
