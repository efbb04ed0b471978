/*
 * Supplies the clock, the random bytes and the shared crypto callbacks for an ngtcp2 connection.
 * The random callback goes through fill_random, so ids made by callers and the library's own
 * randomness have one source.
 */
#include "kestrune/quic/ngtcp2_common.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstdlib>

namespace kestrune::quic {

// A steady clock does not jump when the system time is set, which would upset the connection's
// timers.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void fill_random(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    // gnutls_rnd does not fail on a working system; keep the ids distinct anyway.
    for (std::size_t i = 0; i < len; ++i) dest[i] = static_cast<std::uint8_t>(std::rand());
  }
}

// Assigns only these fields and leaves the others as they were, so callers should pass a zeroed
// struct.
void set_common_callbacks(ngtcp2_callbacks& cb) {
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    fill_random(dest, len);
  };
}

}  // namespace kestrune::quic
