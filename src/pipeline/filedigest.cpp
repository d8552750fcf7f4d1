#include "pipeline/filedigest.h"

#include "productini/productini.h"

#include <QByteArray>
#include <QFile>
#include <tomcrypt.h>

namespace {
// Read into a buffer on the stack. A chunk of 256 KiB from the heap was a
// mapping of its own per file: its page faults and its unmapping, which
// interrupts the other hashing thread to flush its TLB, made hashing an
// installation of 5,000 files on two threads a fifth slower.
constexpr qint64 kChunkSize = 64 * 1024;
constexpr unsigned long kSha512Length = 64;

QString fail(QString *problem, const QString &text)
{
    if (problem)
        *problem = text;
    return QString();
}
} // namespace

QString fileSha512Hex(const QString &path, QString *problem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(problem, QString("Could not open file %1 for reading").arg(path));
    hash_state state;
    sha512_init(&state);
    unsigned char chunk[kChunkSize];
    for (;;) {
        const qint64 n = file.read(reinterpret_cast<char *>(chunk), kChunkSize);
        if (n < 0)
            return fail(problem, QString("could not read file %1 correctly").arg(path));
        if (n == 0)
            break;
        sha512_process(&state, chunk, (unsigned long)n);
    }
    unsigned char digest[kSha512Length];
    sha512_done(&state, digest);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), kSha512Length).toHex());
}

bool fileHasSha512(const QString &path, const QString &expectedHex)
{
    return sameSha512Hex(fileSha512Hex(path), expectedHex);
}
