#pragma once

// The client side of TLS for every connection the app makes (alert feed, side feeds, HTTP API):
// TLS 1.2 or newer, the peer verified against the system's trusted roots and the host name.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <string>

namespace kestrune {

// OpenSSL also honours SSL_CERT_FILE / SSL_CERT_DIR for the roots.
boost::asio::ssl::context make_client_tls_context();

// True when `host` is an IP address literal (those never go into the server name).
bool is_address_literal(const std::string& host);

// Server name indication (for names only) and host-name verification on one stream before its
// handshake. False when the server name cannot be set.
template <typename TlsStream>
bool prepare_client_tls(TlsStream& stream, const std::string& host) {
  if (!is_address_literal(host) &&
      !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    return false;
  }
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return true;
}

}  // namespace kestrune
