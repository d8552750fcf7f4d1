/*
 * Builds a signed release for client tests. The constructor makes a fresh RSA key pair and keeps
 * its public half in DER form. serve() publishes an ini file on a TestHttpServer under a version
 * directory, packed as LZMA2, next to a signData signature over the unpacked bytes.
 */
#include "testrelease.h"

#include "patcherfixtures.h"
#include "pipeline/crypto.h"
#include "testhttpserver.h"

#include <QCryptographicHash>
#include <vector>

namespace {
constexpr int kKeyBytes = 128;
constexpr long kPublicExponent = 65537;
} // namespace

TestRelease::TestRelease() : m_key(std::make_unique<RsaKey>())
{
    registerCrypto();
    // Makes a 128-byte key once per instance; failure ends the test program.
    if (rsa_make_key(nullptr, sprngIndex(), kKeyBytes, kPublicExponent, m_key->get()) != CRYPT_OK)
        qFatal("TestRelease: no key pair");
    m_key->setLoaded();
    // length goes in as the buffer size and comes back from rsa_export as the number of bytes
    // exported.
    std::vector<unsigned char> der(4096);
    unsigned long length = der.size();
    if (rsa_export(der.data(), &length, PK_PUBLIC, m_key->get()) != CRYPT_OK)
        qFatal("TestRelease: public key not exported");
    m_publicKey = QByteArray(reinterpret_cast<const char *>(der.data()), int(length));
}

TestRelease::~TestRelease() = default;

void TestRelease::serve(TestHttpServer &server, const QByteArray &imagesPath, int version,
                        const QString &iniName, const QByteArray &ini) const
{
    const std::vector<unsigned char> signature =
        signData(*m_key, reinterpret_cast<const unsigned char *>(ini.constData()), ini.size());
    // With imagesPath "/images/", version 3 and iniName "release.ini", the paths are
    // "/images/3/release.ini._lzma2_" and "/images/3/release.ini.sig".
    const QByteArray base = imagesPath + QByteArray::number(version) + "/" + iniName.toUtf8();
    server.setResponse(base + "._lzma2_", TestHttpServer::Response::ok(packedLzma2(ini)));
    server.setResponse(base + ".sig",
                       TestHttpServer::Response::ok(QByteArray(
                           reinterpret_cast<const char *>(signature.data()), int(signature.size()))));
}

// Joins the name, the hex SHA-512 of the content and its size, e.g. "a.txt=<128 hex digits>::3"
// for three bytes.
QByteArray TestRelease::fileLine(const QByteArray &name, const QByteArray &content)
{
    return name + "=" + QCryptographicHash::hash(content, QCryptographicHash::Sha512).toHex() +
           "::" + QByteArray::number(content.size());
}
