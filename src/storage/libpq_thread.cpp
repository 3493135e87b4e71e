/*
 * Frees OpenSSL's state for the calling thread only, through OPENSSL_thread_stop().
 */
#include "storage/libpq_thread.h"

#include <openssl/crypto.h>

namespace vy::db {

void release_libpq_thread_state()
{
    OPENSSL_thread_stop();
}

} // namespace vy::db
