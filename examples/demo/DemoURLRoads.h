// The demo's HTTP traffic through URL loading: one request along each road an app can take (a
// session with a delegate, a session task with a completion, a download, an upload, a delegate
// connection, the connection's asynchronous and synchronous class methods), among them a GET
// that sets the session cookie, a POST with a JSON body, a redirect, a failure and a
// cancellation. The demo runs them every few seconds; a test runs them with the network
// monitor on and off and compares what the app saw.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace demo {

struct URLRoadsTargets {
  std::string baseURL;    // the demo's own server, "http://127.0.0.1:PORT"
  std::string closedURL;  // a loopback URL nobody listens on
};

// Registers the URL-loading classes and the demo's delegate classes. An app's classes exist from
// its start, before the network monitor first looks for delegates: call this early.
void registerURLRoadsClasses();

// A loopback URL nobody listens on ("http://127.0.0.1:PORT"): a port the kernel handed out and
// took back.
std::string closedLoopbackURL();

// Runs the roads one after the other, each to its end (or `timeout`), and answers what the app
// saw, one line per callback or answer, in order. Only what does not vary between runs goes in
// (statuses, bodies, error codes; not dates or identifiers).
std::vector<std::string> runURLRoads(const URLRoadsTargets& targets,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace demo
