#include "pipeline/fileunpackfunc_zip.h"

#include "shell/killpoint.h"

#include <QByteArray>
#include <QFile>
#include <memory>
#include <zlib.h>

namespace {

constexpr int kBlockSize = 16384;

struct GzClose
{
    void operator()(gzFile file) const { gzclose(file); }
};
using GzReader = std::unique_ptr<gzFile_s, GzClose>;

// Copies what `in` inflates to `out`. An input that ends inside a gzip member
// makes gzread return 0 as at a proper end, so the reader's state tells the
// two apart: a truncated download must not pass for a complete file.
bool copyInflated(gzFile in, QFile &out, quint64 maxSize)
{
    QByteArray block(kBlockSize, Qt::Uninitialized);
    quint64 written = 0;
    for (;;) {
        const int n = gzread(in, block.data(), kBlockSize);
        if (n < 0)
            return false;
        if (n == 0) {
            int error = Z_OK;
            gzerror(in, &error);
            return error == Z_OK;
        }
        // A few bytes on the wire can inflate to gigabytes: stop at the bound.
        written += quint64(n);
        if (written > maxSize || out.write(block.constData(), n) != n)
            return false;
        KillPoint::reach("unpack");
    }
}

} // namespace

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString &srcFile, const QString &dstFile, quint64 maxSize)
    : SlowFileOpFunc(srcFile, dstFile), m_maxSize(maxSize)
{
}

bool FileUnpackFunc_Zip::run()
{
    if (unzip())
        return true;
    QFile::remove(m_dstFile);
    return false;
}

bool FileUnpackFunc_Zip::unzip()
{
    QFile out(m_dstFile);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const GzReader in(gzopen(m_srcFile.toUtf8().constData(), "rb"));
    // Buffered bytes that cannot be written (a full disk) show only when flushed.
    return in && copyInflated(in.get(), out, m_maxSize) && out.flush();
}
