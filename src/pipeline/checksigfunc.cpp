/*
 * Checks one file for the signature task. With an expected digest, it compares the file's SHA-512
 * against that digest. Without one, it reads the file and its ".sig" companion whole and verifies
 * an RSA-PSS signature under the stored public key. Read problems go out through the message
 * signal, and run()'s return value is the verdict.
 */
#include "pipeline/checksigfunc.h"

#include "pipeline/crypt_exception.h"
#include "pipeline/crypto.h"
#include "pipeline/filedigest.h"
#include "productini/productini.h"

#include <QDebug>
#include <QFile>

namespace {
// Signed files (product inis) are small and read whole; refuse anything that would not fit.
constexpr qint64 kMaxWholeFileSize = qint64(1) << 30;
} // namespace

CheckSigFunc::CheckSigFunc(const QString &file, const QString &expectedHash, const QByteArray &publicKey)
    : m_file(file), m_expectedHash(expectedHash), m_publicKey(publicKey)
{
}

bool CheckSigFunc::run()
{
    if (m_expectedHash.isEmpty())
        return checkRSA();
    QString problem;
    const QString actual = fileSha512Hex(m_file, &problem);
    // An empty digest means the file could not be hashed; problem then holds the reason, which is
    // forwarded.
    if (actual.isEmpty()) {
        emit message(problem);
        return false;
    }
    return sameSha512Hex(actual, m_expectedHash);
}

bool CheckSigFunc::checkRSA()
{
    QByteArray data;
    if (!readFile(m_file, data)) {
        qDebug() << "RSA check failed, could not read" << m_file;
        return false;
    }
    const QString sigPath = m_file + ".sig";
    QByteArray signature;
    if (!readFile(sigPath, signature)) {
        qDebug() << "RSA check failed, could not read" << sigPath;
        return false;
    }
    // importKey and verifySignature throw on an unusable key or an undecodable signature; both
    // become a failed check, and the RsaKey destructor still frees a loaded key.
    try {
        RsaKey key;
        importKey(key, reinterpret_cast<const unsigned char *>(m_publicKey.constData()),
                  (unsigned long)m_publicKey.size());
        const bool good = verifySignature(
            key, reinterpret_cast<const unsigned char *>(data.constData()), (unsigned long)data.size(),
            reinterpret_cast<const unsigned char *>(signature.constData()), (unsigned long)signature.size());
        qDebug() << "RSA check" << good;
        return good;
    } catch (const crypt_exception &e) {
        qDebug() << "RSA check failed, caught exception" << e.what();
        return false;
    }
}

bool CheckSigFunc::readFile(const QString &path, QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QString("Could not open file %1 for reading").arg(path));
        return false;
    }
    // The 1 GiB cap also keeps the size within the int range that QByteArray::resize takes below.
    if (file.size() > kMaxWholeFileSize) {
        emit message(QString("could not read file %1 correctly").arg(path));
        return false;
    }
    data.resize(int(file.size()));
    // A short read, for example a file that shrank after size() was taken, fails the check.
    if (file.read(data.data(), data.size()) != data.size()) {
        emit message(QString("could not read file %1 correctly").arg(path));
        return false;
    }
    return true;
}
