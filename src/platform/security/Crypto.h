// The crypto library (OpenSSL libcrypto) as the agent uses it.
#pragma once

namespace platform {

// Initialises libcrypto once, so that it is never torn down at exit: the agent's threads may
// still hash or decrypt while the process ends, and libcrypto's own exit handler would free
// its state under them. Takes effect only when it comes before the process's first use of
// libcrypto; the organizer calls it at start-up, and every user may call it again.
void initializeCryptoLibrary();

}  // namespace platform
