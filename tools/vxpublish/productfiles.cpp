/*
 * Helpers shared by publishing and verifying: a product name for messages, SHA-512 hex digests
 * through libtomcrypt, conversion of a ByteSink to a QByteArray, whole-file reads, and the ini
 * size-limit check.
 */
#include "productfiles.h"

#include "streams.h"

#include <QFile>
#include <tomcrypt.h>

QString productName(bool client)
{
    return client ? QStringLiteral("client") : QStringLiteral("updater");
}

QString sha512Hex(const QByteArray &data)
{
    // SHA-512 yields 64 bytes, which toHex turns into 128 lowercase hex characters.
    unsigned char digest[64];
    hash_state state;
    sha512_init(&state);
    sha512_process(&state, reinterpret_cast<const unsigned char *>(data.constData()),
                   (unsigned long)data.size());
    sha512_done(&state, digest);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
}

QByteArray bytesOf(const vxpatch::ByteSink &sink)
{
    return QByteArray(reinterpret_cast<const char *>(sink.Data()), int(sink.Length()));
}

bool readWholeFile(const QString &path, QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    data = file.readAll();
    // readAll alone cannot signal a failed read, so the device's error state decides.
    return file.error() == QFileDevice::NoError;
}

QString whyIniSizeIsRefused(qint64 size, qint64 packedSize)
{
    // The updater stops downloading and unpacking a product ini at these sizes.
    if (size > kMaxIniSize || packedSize > kMaxPackedIniSize)
        return QString("the product ini is %1 bytes, %2 packed; the updater reads at most %3, %4 packed")
            .arg(size)
            .arg(packedSize)
            .arg(kMaxIniSize)
            .arg(kMaxPackedIniSize);
    return QString();
}
