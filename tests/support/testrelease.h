#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class RsaKey;
class TestHttpServer;

// Product inis of a test's releases, signed with a key pair made for the run
// and served the way the update server lays them out: the packed ini and its
// signature directly in the version directory below the images path.
class TestRelease
{
public:
    TestRelease();
    ~TestRelease();

    // The key that verifies what serve() signs (PKCS #1 RSAPublicKey DER).
    const QByteArray &publicKey() const { return m_publicKey; }

    // Serves `ini` as the product ini `iniName` of `version`.
    void serve(TestHttpServer &server, const QByteArray &imagesPath, int version, const QString &iniName,
               const QByteArray &ini) const;

    // A plain file line of the product ini: name=<SHA-512>::<size>.
    static QByteArray fileLine(const QByteArray &name, const QByteArray &content);

private:
    std::unique_ptr<RsaKey> m_key;
    QByteArray m_publicKey;
};
