#pragma once

// The patcher's byte containers as QByteArray, for comparisons in tests.

#include "streams.h"

#include <QByteArray>

inline QByteArray sinkBytes(const vxpatch::ByteSink &sink)
{
    return QByteArray(reinterpret_cast<const char *>(sink.Data()), int(sink.Length()));
}

// What is left to read.
inline QByteArray sourceBytes(const vxpatch::ByteSource &source)
{
    return QByteArray(reinterpret_cast<const char *>(source.Position()), int(source.Remaining()));
}

// A varint32 as the patcher writes it.
inline QByteArray varint(uint32_t value)
{
    vxpatch::ByteSink sink;
    sink.WriteVarint32(value);
    return sinkBytes(sink);
}
