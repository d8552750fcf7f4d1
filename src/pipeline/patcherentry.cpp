/*
 * Wraps the vxpatch library's unpacking and ensemble patching for the updater. Each entry hands
 * the library its paths as UTF-8 byte strings and a size limit narrowed to size_t, then writes the
 * outcome to the debug log. patchFile goes through ApplyEnsemblePatch, which turns the library's
 * status into a bool and names the known failures.
 */
#include "pipeline/patcherentry.h"

#include "ensembleapplier.h"
#include "preprocessedfile.h"

#include <QDebug>

namespace {

// The failures worth a word in the log; the others show only as their number.
struct StatusExplanation
{
    vxpatch::PatchStatus status;
    const char *text;
};

// Searched in order for the returned status; kPatchOk is not listed, so a success logs only its
// number.
constexpr StatusExplanation kStatusExplanations[] = {
    {vxpatch::kNotAPatch, "Not a vxpatch patch"},
    {vxpatch::kWrongVersion, "Wrong version patch"},
    {vxpatch::kCorruptPatch, "Corrupt patch"},
    {vxpatch::kStreamError, "Stream error (likely out of memory or disk space)"},
    {vxpatch::kDisassemblyFailed, "Disassembly failed (could be because of memory issues)"},
};

} // namespace

bool unpackFile(const QString &src, const QString &dst, quint64 maxSize)
{
    // Clamped before the cast so that where size_t is 32 bits a limit such as 2^32 + 5 becomes
    // SIZE_MAX instead of wrapping to 5.
    const bool result = vxpatch::DecompressPreprocessedFile(
        src.toUtf8().constData(), dst.toUtf8().constData(), size_t(qMin<quint64>(maxSize, SIZE_MAX)));
    qDebug() << "unpackFile" << src << dst << result;
    return result;
}

bool patchFile(const QString &oldFile, const QString &patchFile, const QString &newFile, quint64 maxSize)
{
    // The limit goes through unclamped; ApplyEnsemblePatch narrows it.
    const bool result = ApplyEnsemblePatch(oldFile.toUtf8().constData(), patchFile.toUtf8().constData(),
                                           newFile.toUtf8().constData(), maxSize);
    qDebug() << "Patch result" << result;
    return result;
}

bool ApplyEnsemblePatch(const oschar *oldPath, const oschar *patchPath, const oschar *newPath,
                        quint64 maxSize)
{
    const vxpatch::PatchStatus status =
        vxpatch::ApplyEnsemblePatch(oldPath, patchPath, newPath, size_t(qMin<quint64>(maxSize, SIZE_MAX)));
    qDebug() << "ApplyEnsemblePatch status =" << int(status);
    for (const StatusExplanation &known : kStatusExplanations)
        if (known.status == status)
            qDebug() << known.text;
    return status == vxpatch::kPatchOk;
}
