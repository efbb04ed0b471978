/*
 * Builds a client context that verifies peers against the default trust store, and tells IP
 * literals from names.
 */
#include "kestrune/runtime/tls_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>

namespace kestrune {

boost::asio::ssl::context make_client_tls_context() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  return ctx;
}

bool is_address_literal(const std::string& host) {
  boost::system::error_code not_an_address;
  (void)boost::asio::ip::make_address(host, not_an_address);
  // Only parsing decides, for IPv4 and IPv6 alike; no name is looked up.
  return !not_an_address;
}

}  // namespace kestrune
