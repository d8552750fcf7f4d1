#pragma once

#include <QString>

// A certificate authority made with openssl for one test, and the server certificates
// it signs; files in PEM below a directory of the test. Nothing outside the test trusts it.
//
//   TestCertificates ca(dir + "/ca");
//   QVERIFY2(ca.create(), qPrintable(ca.error()));
//   QVERIFY(ca.issue("server", "IP:127.0.0.1"));
//   nginx.setCertificate(ca.certificate("server"), ca.key("server"));
//   // the client trusts ca.authority()
class TestCertificates
{
public:
    explicit TestCertificates(const QString &dir);

    // Makes the authority's key and self-signed certificate.
    bool create();
    // A key and a certificate for subjectAltName (e.g. "IP:127.0.0.1", "DNS:example.org"),
    // signed by the authority, or by the key itself when selfSigned.
    bool issue(const QString &name, const QString &subjectAltName, bool selfSigned = false);

    QString authority() const { return certificate("ca"); }
    QString certificate(const QString &name) const { return m_dir + "/" + name + ".pem"; }
    QString key(const QString &name) const { return m_dir + "/" + name + ".key"; }
    QString error() const { return m_error; }

private:
    bool openssl(const QStringList &args);

    const QString m_dir;
    QString m_error;
};
