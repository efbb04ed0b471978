#pragma once
// The parts of an ngtcp2 connection over GnuTLS that the app's client and the simulator's
// endpoint set up alike.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace kestrune::quic {

// TLS 1.3 only, the groups and ciphers QUIC allows; no middlebox compatibility mode.
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// The steady clock in nanoseconds, as ngtcp2 wants its time.
ngtcp2_tstamp now_ts();

// Connection ids, reset tokens and the library's own randomness.
void fill_random(std::uint8_t* dest, std::size_t len);

// The crypto helper's callbacks that both ends use (handshake data, packet protection, key
// updates, path challenges, version negotiation) and the random source; each end adds its own
// initial-packet callback and the rest.
void set_common_callbacks(ngtcp2_callbacks& cb);

}  // namespace kestrune::quic
