// OpenSSL keeps its state until the process is gone.
//
// By default OpenSSL frees its global state in an exit handler. Threads of the shared blocking pool are
// detached and may still be leaving while the process exits; one that leaves after that handler ran
// can no longer hand back its per-thread state (its random generators), which is then lost for good,
// and the leak check of the sanitizer builds fails a test that passed. Nothing needs freeing at exit,
// so OpenSSL is told, before anything else uses it, to leave its state alone then.
#include <openssl/crypto.h>

// Pulled into every program that links the kernel (see the kernel's link options), so it runs before
// main, ahead of the first use of OpenSSL, whichever library makes it.
extern "C" {
extern const int q7_openssl_state_kept;
const int q7_openssl_state_kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
