// The network monitor's part of the HTTP API (HttpApi.h has the rules every route follows):
//
//   GET  /api/v1/apps/{app}/network?after=V&q=TEXT&method=M&status=S&limit=N
//        {"transactions": [transaction, ...], "version": v, "dropped": n, "maxRows": m}: the
//        app's transactions (NetworkStore.h) changed after version V (0: all), in the order of
//        their last change (at most N, default and bound 10000; go on from "version"), that
//        contain TEXT in their URL, method, status, media type, error, mechanism or kept body
//        text (any case), have method M, status S ("404"), status class S ("4xx") or failed
//        (S "failed"); "dropped" counts records the app gave up, "maxRows" is how many rows of
//        an app the host keeps (the oldest go)
//   GET  /api/v1/apps/{app}/network/stream?after=V     Server-Sent Events: "transactions"
//        (id: version, data: as above) whenever transactions change; Last-Event-ID is honoured
//   GET  /api/v1/apps/{app}/network/{id}               one transaction with its header fields
//   GET  /api/v1/apps/{app}/network/{id}/body?part=request|response   the body's raw bytes
//        (the response's is fetched from the app when the host has not kept it), with the
//        body's Content-Type and nosniff; binary bodies other than images as an attachment
//   GET  /api/v1/apps/{app}/network/{id}/curl          {"curl": "curl ..."} (NetworkExport.h)
//   GET  /api/v1/apps/{app}/network/har?q=TEXT&method=M&status=S   the transactions as HAR 1.2,
//        with bodies: all of them, or those the filter keeps (as in the list)
//   GET  /api/v1/apps/{app}/network/cookies            {"cookies": [cookie, ...]} of the app's
//        cookie store: {"name", "value", "domain", "path", "expiresDate" (seconds since 1970,
//        absent for a session cookie), "secure", "HTTPOnly", ...}
//   POST /api/v1/apps/{app}/network/start | stop       switches the app's monitoring on or off
//   POST /api/v1/apps/{app}/network/clear              {"cleared": n}: forgets the app's
//        transactions of this run
//
// Status codes as for the rest of the API; 404 also for an unknown transaction or a body that
// neither the host nor the app has, 503 when the network store is not available.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace httplib {
class Server;
}

namespace host {

class HostServer;

// Adds the routes; `stopping` ends the streams, `streams` counts them (at most maxStreams).
void serveNetworkApi(httplib::Server& http, std::shared_ptr<HostServer> server, const std::atomic<bool>& stopping,
                     std::atomic<std::size_t>& streams, std::size_t maxStreams);

}  // namespace host
