// Requests the demo makes with libcurl directly, as an app that knows nothing of the agent
// does: the agent observes them once the host switches network monitoring on.
#pragma once

#include <string>

// One round against the demo server at `baseURL`: with the easy interface a GET of /hello and
// a POST of a JSON body to /echo; with the multi interface /redirect (followed) and /large
// side by side. Returns a one-line summary of the status codes.
std::string demoCurlRound(const std::string& baseURL);
