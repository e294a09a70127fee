/*
 * Defines the protocol's constants; the header's extern declarations give these const objects the
 * external linkage they would otherwise lack.
 */
#include "protocol/QILProtocolConstants.h"

const std::int64_t kQILPackagePayloadSize = 32768;
// Negative, so it never equals a tag from QILSession::makeTag, which stays within 0 to 2^31 - 1.
const std::int64_t kQILProtocolListenTag = -100;
const double kQILProtocolPackageTimeout = 10.0;
const std::int64_t kQILErrorCodeTimeOut = -1000;
const char kQILErrorDomain[] = "QIL";
const char kQILApiErrorCodeKey[] = "errorCode";
const char kQILApiErrorUserDomain[] = "UserDomain";
const std::int64_t kQILApiErrorCodeVersionDismatch = 1000;
