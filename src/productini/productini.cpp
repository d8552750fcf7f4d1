/*
 * Implements the product ini vocabulary that both sides share: names built from the platform tag,
 * the delete-code rule, the path and digest checks, and the conversions between each line struct
 * and its "::"-separated value. Each parse splits the value, keeping empty fields, and checks the
 * field count before filling the struct. Each value writes the fields in the order parse reads
 * them.
 */
#include "productini/productini.h"

#include <algorithm>

namespace {
QStringList fieldsOf(const QString &value)
{
    // Empty parts are kept so fields stay positional: "abc::::5" is three fields with an empty
    // middle one, not two.
    return value.split(QLatin1String(kFieldSeparator), Qt::KeepEmptyParts);
}
} // namespace

bool isDeletion(int value)
{
    // Examples: 2 and 12 delete, while 10, 11 and 13 are skipped. Negative values also count as
    // deletions.
    return value < 10 || value == 12;
}

QString productType(const QString &product)
{
    return product + QLatin1String(kPlatformTag);
}

QString productIniName(bool client)
{
    return client ? QStringLiteral("vx3_") + productType(QStringLiteral("client")) + QStringLiteral(".ini")
                  : productType(QStringLiteral("update")) + QStringLiteral(".ini");
}

QString patchName(const QString &installedPath, int k)
{
    // patchName("bin/app", 1) gives "bin/app_1_patch_".
    return QStringLiteral("%1_%2").arg(installedPath).arg(k) + QLatin1String(kPatchSuffix);
}

bool isPatchKey(const QString &key)
{
    return key.endsWith(QLatin1String(kPatchSuffix));
}

bool isInsidePath(const QString &relativePath)
{
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    return std::none_of(parts.begin(), parts.end(), [](const QString &part) {
        // Rejects "a/./b", "a//b" and "a/", since the trailing slash leaves an empty last
        // component.
        return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..");
    });
}

bool sameSha512Hex(const QString &actualHex, const QString &expectedHex)
{
    // An empty digest never matches, even an empty expected one. Case is ignored, so "AB" matches
    // "ab".
    return !actualHex.isEmpty() && actualHex.compare(expectedHex, Qt::CaseInsensitive) == 0;
}

QString FileLine::value() const
{
    QStringList fields{hash, QString::number(size)};
    if (isPacked())
        fields << installedHash << QString::number(installedSize) << installedPath;
    return fields.join(QLatin1String(kFieldSeparator));
}

bool FileLine::parse(const QString &name, const QString &value, FileLine &line)
{
    const QStringList f = fieldsOf(value);
    // Three or four fields are rejected. Whether a line is packed follows only from the count.
    if (f.size() != 2 && f.size() != 5)
        return false;
    line = FileLine{name, f[0], f[1].toULongLong(), QString(), 0, QString(), f.size() == 5};
    if (line.packed) {
        line.installedHash = f[2];
        line.installedSize = f[3].toULongLong();
        line.installedPath = f[4];
    }
    return true;
}

QString PatchLine::value() const
{
    return QStringList{hash, QString::number(size), oldHash, QString::number(oldSize), installedPath}.join(
        QLatin1String(kFieldSeparator));
}

bool PatchLine::parse(const QString &name, const QString &value, PatchLine &line)
{
    const QStringList f = fieldsOf(value);
    if (f.size() != 5)
        return false;
    line = PatchLine{name, f[0], f[1].toULongLong(), f[2], f[3].toULongLong(), f[4]};
    return true;
}

QStringList CommandLine::value() const
{
    QStringList value{operatingSystems.join(QLatin1String(kFieldSeparator))};
    if (!arguments.isEmpty())
        value << arguments.join(QLatin1String(kFieldSeparator));
    return value;
}

bool CommandLine::parse(const QString &program, const QStringList &value, CommandLine &line)
{
    if (value.isEmpty())
        return false;
    // Elements after the arguments are kept for other uses.
    line = CommandLine{program, fieldsOf(value[0]), value.size() >= 2 ? fieldsOf(value[1]) : QStringList()};
    return true;
}

int CommandLine::runsHere() const
{
    // The ini's names are lowered before comparing, so "Linux64::linux64" makes the command run
    // twice.
    return int(std::count_if(operatingSystems.begin(), operatingSystems.end(), [](const QString &os) {
        return os.toLower() == QLatin1String(kThisOperatingSystem);
    }));
}
