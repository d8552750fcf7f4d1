/*
 * Makes test certificates by running the openssl command-line tool. create() writes the
 * authority's key and self-signed certificate into the directory. issue() then makes a server key
 * and certificate, either self-signed in one step or through a request and an extension file
 * signed with the authority's key, so create() must run first for signed ones. A failure leaves
 * openssl's output in m_error.
 */
#include "testcertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

constexpr int kOpensslTimeoutMs = 60000;
const QString kDays = QStringLiteral("2");

} // namespace

TestCertificates::TestCertificates(const QString &dir) : m_dir(QDir(dir).absolutePath()) {}

// Returns true only for a normal exit with code 0 within the time-out. Otherwise the message holds
// the arguments, openssl's merged output and the process error string.
bool TestCertificates::openssl(const QStringList &args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", args);
    if (process.waitForFinished(kOpensslTimeoutMs) && process.exitStatus() == QProcess::NormalExit &&
        process.exitCode() == 0)
        return true;
    m_error = "openssl " + args.join(' ') + " failed: " + QString::fromLocal8Bit(process.readAll()) +
              process.errorString();
    return false;
}

bool TestCertificates::create()
{
    if (!QDir().mkpath(m_dir)) {
        m_error = "cannot create " + m_dir;
        return false;
    }
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key("ca"), "-out",
                    authority(), "-days", kDays, "-subj", "/CN=Voxtrelle test authority", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
}

bool TestCertificates::issue(const QString &name, const QString &subjectAltName, bool selfSigned)
{
    const QString subject = "/CN=" + QString(subjectAltName).section(':', 1);
    if (selfSigned)
        return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key(name), "-out",
                        certificate(name), "-days", kDays, "-subj", subject, "-addext",
                        "subjectAltName=" + subjectAltName});
    // The request and extension files stay in the directory beside the key and the certificate.
    const QString request = m_dir + "/" + name + ".csr";
    const QString extensions = m_dir + "/" + name + ".ext";
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly) ||
        ext.write(("subjectAltName=" + subjectAltName + "\n").toUtf8()) < 0) {
        m_error = "cannot write " + extensions;
        return false;
    }
    ext.close();
    // The signing step runs only when the request step succeeded; -CAcreateserial writes a serial
    // file for the authority when none exists.
    return openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key(name), "-out", request, "-subj",
                    subject}) &&
           openssl({"x509", "-req", "-in", request, "-CA", authority(), "-CAkey", key("ca"),
                    "-CAcreateserial", "-out", certificate(name), "-days", kDays, "-extfile", extensions});
}
