// The service's TLS identity: a certificate and its private key, as two PEM
// files. The HTTP front end only loads them; `serve --tls` makes them with
// the service's own CA unless it is given files of another CA.
#pragma once

#include <filesystem>
#include <string>

#include "server/Ca.h"

namespace valdrin::server {

struct TlsFiles {
    std::filesystem::path certificate;  // PEM: the server's certificate, then any intermediates
    std::filesystem::path privateKey;   // PEM, unencrypted
};

// The names a certificate for the loopback service covers.
inline constexpr const char* kLoopbackNames = "IP:127.0.0.1,IP:::1,DNS:localhost";
// Lifetime of a certificate `serve --tls` makes (it makes a new one at every start).
inline constexpr long kTlsServerDays = 90;

// Issues a certificate for a new EC P-256 key with `ca` and writes it as
// DIR/tls-server.pem and the key as DIR/tls-server.key (owner only), both
// replaced atomically. `notBefore`/`notAfter` as for Ca::IssueTlsServer.
// Throws CryptoError.
TlsFiles WriteTlsServerFiles(const Ca& ca, const std::filesystem::path& dir,
                             const std::string& subjectAltNames = kLoopbackNames,
                             long notBefore = -60, long notAfter = kTlsServerDays * 24 * 3600);

}  // namespace valdrin::server
