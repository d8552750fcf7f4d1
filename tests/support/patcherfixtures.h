#pragma once

// Files in the patcher's formats, made in memory for the pipeline tests.

#include "ensemblepatchgenerator.h"
#include "patcherbytes.h"
#include "preprocessedfile.h"
#include "streams.h"

#include <QByteArray>
#include <QTemporaryFile>
#include <unistd.h>
#include <zlib.h>

// A preprocessed LZMA2 file holding data.
inline QByteArray packedLzma2(const QByteArray &data)
{
    vxpatch::ByteSink sink;
    vxpatch::WritePreprocessedFile(data.constData(), size_t(data.size()), sink);
    return sinkBytes(sink);
}

inline QByteArray gzipped(const QByteArray &data)
{
    QTemporaryFile file;
    file.open();
    gzFile out = gzdopen(dup(file.handle()), "wb");
    gzwrite(out, data.constData(), unsigned(data.size()));
    gzclose(out);
    file.seek(0);
    return file.readAll();
}

// An ensemble patch that turns oldData into newData.
inline QByteArray ensemblePatch(const QByteArray &oldData, const QByteArray &newData)
{
    vxpatch::ByteSink sink;
    vxpatch::GenerateEnsemblePatch(
        reinterpret_cast<const uint8_t *>(oldData.constData()), size_t(oldData.size()),
        reinterpret_cast<const uint8_t *>(newData.constData()), size_t(newData.size()), sink);
    return sinkBytes(sink);
}
