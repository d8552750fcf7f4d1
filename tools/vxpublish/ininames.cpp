/*
 * Checks names against what the product ini and the updater's URLs can carry; each check returns
 * an empty text on acceptance or else the reason. A file name first passes the key check, then the
 * field-separator and URL checks. A section must be a plain directory name and must not be one of
 * the reserved groups.
 */
#include "ininames.h"

#include "productini/productini.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

QString whyKeyIsRefused(const QString &key)
{
    if (key.isEmpty())
        return QStringLiteral("the name is empty");
    if (isPatchKey(key))
        return QStringLiteral("clients read every line whose name ends in \"%1\" as a patch line")
            .arg(kPatchSuffix);
    return QString();
}

QString whyFileNameIsRefused(const QString &path)
{
    const QString keyReason = whyKeyIsRefused(path);
    if (!keyReason.isEmpty())
        return keyReason;
    if (path.contains(QLatin1String(kFieldSeparator)))
        return QStringLiteral("\"%1\" separates the fields of the line that names the file")
            .arg(kFieldSeparator);
    // The updater puts the name into its download URL unescaped: "#" and "?" end the
    // path there, and "%" starts an escape.
    const QString remote = QStringLiteral("/1/files/") + path;
    // Building the URL and decoding its path back is a round trip: a name survives only if the
    // decoded path equals the text put in. For example, "a#b" cuts the path at "#" and fails.
    const QUrl url(QStringLiteral("http://server") + remote, QUrl::TolerantMode);
    if (!url.isValid() || url.path(QUrl::FullyDecoded) != remote)
        return QStringLiteral("the updater's download URL cannot hold \"#\", \"?\" or \"%\" in a name");
    return QString();
}

QString whySectionIsRefused(const QString &section)
{
    // A single path component: no "/" and no leading ".", so ".." and hidden names are refused.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    if (!plain.match(section).hasMatch())
        return QStringLiteral("a section is one directory name of letters, digits, \".\", \"_\" and \"-\", "
                              "starting with a letter or digit");
    if (QStringList{kDeleteSection, kPreInstallSection, kPostInstallSection}.contains(section))
        return QStringLiteral("clients read that section as a list of deletions or install commands");
    // QSettings keeps the keys of [General] outside every group.
    if (section.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("the product ini cannot hold a section of that name");
    return QString();
}
