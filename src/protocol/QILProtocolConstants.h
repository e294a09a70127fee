// Constants of the messaging protocol, exported by the library.
#pragma once

#include <cstdint>

// Largest payload chunk per package; also the unit of incoming progress.
extern const std::int64_t kQILPackagePayloadSize;        // 32768
// Tag of the engine's listening read; never a session tag.
extern const std::int64_t kQILProtocolListenTag;         // -100
// Time-out in seconds of every package write and of every read inside a session.
extern const double kQILProtocolPackageTimeout;          // 10.0
// Code and domain of the error a timed-out session carries.
extern const std::int64_t kQILErrorCodeTimeOut;          // -1000
extern const char kQILErrorDomain[];                     // "QIL"
// Key that marks an error answer body.
extern const char kQILApiErrorCodeKey[];                 // "errorCode"
// Domain of the error reported for an error answer.
extern const char kQILApiErrorUserDomain[];              // "UserDomain"
// Error code of an answer refusing an action the platform version is too old for.
extern const std::int64_t kQILApiErrorCodeVersionDismatch;  // 1000
