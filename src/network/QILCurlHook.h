// Observation of the HTTP traffic an app makes with libcurl's easy and multi interfaces, with
// no change to the app.
//
// Interposition. install() rewrites the import-table (GOT) entries that the app's loaded objects
// hold for a few libcurl functions (platform/objc/ImportTable.h), so their calls reach the hooks
// here first, whatever the order in which the app linked libcurl and the agent. The originals
// are libcurl's own exported functions. Left alone: the agent's own shared library (its
// URL-loading layer uses libcurl and is not observed; in a statically linked app the agent's
// code marks its calls with platform::AgentCurlScope instead), libcurl itself (its internal
// calls), and the vDSO. Every libcurl loaded has hooks of its own (a module may bring a second
// flavour, libcurl-gnutls beside libcurl): an object's slots get the hooks of the libcurl it
// names among its needed libraries. dlopen is hooked as well: once monitoring is on, what it
// loads is patched as it returns (the loader sees the hook as dlopen's caller, which matters
// only for a relative name searched along the caller's run path). Not observed: a libcurl linked
// statically into the app (its calls have no import entry), objects loaded otherwise after the
// last install() (each call adds the new ones),
// handles whose options were set before the first install() (their callbacks are unknown), and
// calls through function pointers resolved before install() (dlsym).
//
// What is hooked: curl_easy_setopt (to keep, per handle, the app's callbacks and their user data
// and what the request is made of), curl_easy_perform (one transfer, "libcurl easy"),
// curl_multi_add_handle / curl_multi_info_read / curl_multi_remove_handle (a transfer begins
// when a handle is added and ends at its CURLMSG_DONE message, or when it is removed or cleaned
// up first; "libcurl multi"), and curl_easy_duphandle / curl_easy_reset / curl_easy_cleanup
// for the per-handle record. curl_multi_perform and curl_multi_socket_action need no hook: the
// callbacks they run are already the wrapped ones.
//
// During an observed transfer the handle's write, header, read (when the app set one) and debug
// callbacks are the hooks' own, with verbose output on; each calls the app's callback (or does
// what libcurl does by default without one) with the app's own user data and returns exactly
// what it returned; the app's debug callback or libcurl's default verbose output only appears
// when the app asked for verbose output. After the transfer the app's settings are put back.
// The request is read from the request head libcurl sends (debug HEADER_OUT) and the body it
// sends (the read callback's data, else DATA_OUT); the response from the header callback's
// lines and the write callback's data. The app's thread only copies those down, with the time
// of each; they are handed over every 10 ms at most (and at the end of the transfer) and read
// and recorded on a queue of the background lane, each at its own time. Records go to the network recorder in the order
// Started, [Sending Body], Response Received, Receiving Data..., Finished / Failed; a followed
// redirect closes one hop and starts the next under the same identifier.
//
// With monitoring off (QILNetworkObserver::isEnabled() false) a perform or an add reads that
// one flag and calls libcurl; setopt still keeps the app's settings (a small per-handle record
// under a short lock) so that handles set up while off are observable once monitoring is on.
#pragma once

#include <cstddef>
#include <memory>

#include "network/QILNetworkRecorder.h"

class QILCurlHook {
 public:
  // Installs the hooks into every loaded object not patched yet. Idempotent: later calls only
  // add objects loaded since. Records go to `recorder` (none: the default recorder; the last
  // one given wins). False when no libcurl is loaded in the process.
  static bool install(std::shared_ptr<QILNetworkRecorder> recorder = nullptr);
  // Puts every patched entry back (benchmarks compare with and without the hooks).
  static void uninstall();
  static bool installed();
  // Import entries currently redirected.
  static std::size_t patchedSlotCount();
  // Waits until every event of the transfers so far has reached the recorder (the app's thread
  // only takes the events down; they are read and recorded on a queue of the background lane).
  static void flush();
};
