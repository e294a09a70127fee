// What `tallow-host web` makes of the web console pushes: each message of a page as one line
// with its time, level and page, and each web view the app makes or finishes loading. The
// message values are those of the console script (src/webdebug/resources/mock.js); a value of
// another shape is shown as its JSON. Whatever the page sends is shown with its control
// characters escaped.
#pragma once

#include <string>

#include "base/QILTypes.h"

namespace host {

// "qil.webservice"/"log" (its "message"): "12:00:01.234 warn  Demo page — careful {"n":1}", an
// uncaught error with " (at app.js:12)" after it.
std::string webMessageLine(const QILJson& message);
// The level of a message ("log" for values of another shape).
std::string webMessageLevel(const QILJson& message);
// "qil.webservice"/"webviewUpdate" (its "type"): "web view WKWebView".
std::string webViewLine(const QILJson& userinfo);

}  // namespace host
