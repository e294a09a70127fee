// What the link to the host allows. Over a plain connection to a host that is not on this
// machine, anyone on the network path can read and change the bytes: the calls that hand out
// secrets or change the app (keychain secrets, file writes and removals, defaults edits, taps,
// script evaluation) are refused there unless the app allows them with the launch argument or
// preference QILAllowPlainRemoteWrites. Reads of files and defaults stay allowed. Over TLS, or
// to a host on loopback, everything is allowed.
#pragma once

#include <optional>
#include <string>

inline constexpr const char* kQILAllowPlainRemoteWrites = "QILAllowPlainRemoteWrites";

// The connection now in use: the host's address and whether it runs in TLS. Set by the
// connector when a connection is made; cleared (no host) when it ends.
void qilSetLinkToHost(const std::string& host, bool secure);
void qilClearLinkToHost();

// Whether an address is this machine's (127.0.0.0/8, ::1, their IPv4-mapped forms).
bool qilIsLoopbackAddress(const std::string& host);

// The answer's message when the call `service`/`action` may not run on the current link; none
// when it may.
std::optional<std::string> qilLinkRefusal(const std::string& service, const std::string& action);
