#pragma once

#include <QByteArray>
#include <QString>

namespace vxpatch {
class ByteSink;
}

// What publishing and verifying share: the product ini's names, its field
// separator, digests and whole-file reads.

constexpr char kFieldSeparator[] = "::";
constexpr char kPackedSuffix[] = "._lzma2_";

// "vx3_client_linux_amd64.ini" or "update_linux_amd64.ini".
QString productIniName(bool client);
// "client" or "updater", for messages.
QString productName(bool client);
QString sha512Hex(const QByteArray &data);
QByteArray bytesOf(const vxpatch::ByteSink &sink);
bool readWholeFile(const QString &path, QByteArray &data);
// Why the updater would not read a product ini of these sizes, or an empty text.
QString whyIniSizeIsRefused(qint64 size, qint64 packedSize);
