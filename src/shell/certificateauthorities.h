#pragma once

// The certificate authorities the updater trusts for https:// servers.
namespace CertificateAuthorities {

// Adds the authorities in the PEM file that SSL_CERT_FILE names, if it is set, to the
// system's, as programs built on OpenSSL do: Qt's own loading of the system's
// authorities does not read the variable. Without it nothing changes.
void addFromEnvironment();

} // namespace CertificateAuthorities
