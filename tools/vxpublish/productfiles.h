#pragma once

#include "productini/productini.h"

#include <QByteArray>
#include <QString>

namespace vxpatch {
class ByteSink;
}

// What publishing and verifying share: the product ini's names, its field
// separator, digests and whole-file reads.

// "client" or "updater", for messages.
QString productName(bool client);
QString sha512Hex(const QByteArray &data);
QByteArray bytesOf(const vxpatch::ByteSink &sink);
bool readWholeFile(const QString &path, QByteArray &data);
// Why the updater would not read a product ini of these sizes, or an empty text.
QString whyIniSizeIsRefused(qint64 size, qint64 packedSize);
