/*
 * The web console script. It runs in every page of the app's web views (at document start in
 * the newer web view, after each finished load in the older one) and sends what the page writes
 * to its console, and its uncaught errors, to the agent: in the newer web view through the
 * script message handler "wkwebviewjsHandler", in the older one through the global function
 * "webviewjsHandler". The agent forwards each value unchanged to the host
 * ("qil.webservice"/"log", body {"message": value}).
 *
 * Each value is one dictionary:
 *   "type"     "console" for a console call, "error" for an uncaught error
 *   "level"    "log", "info", "warn", "error" or "debug" ("error" for uncaught errors)
 *   "message"  the arguments as text, joined by single spaces (for errors, the error's text,
 *              "Uncaught Error: ...")
 *   "args"     the arguments, each as text: strings as they are, other values in JSON (indented
 *              by nothing), functions, errors and values JSON cannot hold by their own text;
 *              each cut to 10000 characters
 *   "url"      the page's location.href
 *   "title"    the page's document.title
 *   "time"     when it happened, milliseconds since 1970
 *   and for errors only:
 *   "source", "line", "column"   where the error was thrown (file name or page, 1-based line)
 *   "stack"    the error's stack, "" when it has none
 *
 * The page's own console methods are called as before.
 */
(function () {
  if (window.__tallowConsoleInstalled) return;
  try {
    Object.defineProperty(window, '__tallowConsoleInstalled', { value: true });
  } catch (e) {}

  var LIMIT = 10000;
  var post = function (value) {
    try {
      var handlers = window.webkit && window.webkit.messageHandlers;
      if (handlers && handlers.wkwebviewjsHandler) {
        handlers.wkwebviewjsHandler.postMessage(value);
      } else if (typeof window.webviewjsHandler === 'function') {
        window.webviewjsHandler(value);
      }
    } catch (e) {}
  };
  var cut = function (text) {
    return text.length > LIMIT ? text.substring(0, LIMIT) + '…' : text;
  };
  var render = function (value) {
    if (typeof value === 'string') return cut(value);
    if (value === undefined) return 'undefined';
    if (typeof value === 'function') return 'function ' + (value.name || '') + '()';
    if (value instanceof Error) return cut(String(value));
    try {
      var json = JSON.stringify(value);
      return cut(json === undefined ? String(value) : json);
    } catch (e) {
      return cut(String(value));
    }
  };
  var base = function (type, level, message, args) {
    return { type: type, level: level, message: message, args: args, url: String(location.href),
             title: String(document.title), time: Date.now() };
  };

  var levels = ['log', 'info', 'warn', 'error', 'debug'];
  for (var l = 0; l < levels.length; l++) {
    (function (level) {
      var original = console[level];
      console[level] = function () {
        var args = [];
        for (var i = 0; i < arguments.length; i++) args.push(render(arguments[i]));
        post(base('console', level, args.join(' '), args));
        if (typeof original === 'function') return original.apply(console, arguments);
      };
    })(levels[l]);
  }

  window.addEventListener('error', function (event) {
    var message = String(event.message);
    var value = base('error', 'error', message, [message]);
    value.source = String(event.filename || '');
    value.line = Number(event.lineno || 0);
    value.column = Number(event.colno || 0);
    value.stack = event.error && event.error.stack ? cut(String(event.error.stack)) : '';
    post(value);
  });
})();
