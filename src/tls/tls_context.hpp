#pragma once
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "http/async.hpp"

namespace tc {

// A server context for one certificate chain and key (PEM): TLS 1.2 minimum, ALPN "h2",
// "http/1.1" in server preference. Null and the error text on failure.
std::shared_ptr<asio::ssl::context> makeServerContext(const std::string& certChainPem,
                                                      const std::string& keyPem,
                                                      std::string& error);

// A context that only speaks "acme-tls/1", for TLS-ALPN-01 validation certificates.
std::shared_ptr<asio::ssl::context> makeAcmeTlsContext(const std::string& certPem,
                                                       const std::string& keyPem,
                                                       std::string& error);

// A context without certificate: handshakes on it fail with an alert.
std::shared_ptr<asio::ssl::context> makeRefusingContext();

}  // namespace tc
