/*
 * Prepares updater installations on disk for the end-to-end tests and detects processes running
 * from a directory; each writer returns an empty string on success and a reason otherwise.
 */
#include "installedupdater.h"

#include "treestate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

QString writeInstalledUpdater(const QString &dir)
{
    if (!QDir().mkpath(dir + "/translations"))
        return "cannot create " + dir;
    QProcess strip;
    strip.setProcessChannelMode(QProcess::MergedChannels);
    // strip -o writes the stripped copy to dir/update and leaves the UPDATE_TESTKEY build
    // untouched.
    strip.start("strip", {"-o", dir + "/update", UPDATE_TESTKEY});
    if (!strip.waitForFinished(60000) || strip.exitCode() != 0)
        return "strip failed: " + QString::fromLocal8Bit(strip.readAll());
    if (!copyTree(TRANSLATIONS_DIR, dir + "/translations"))
        return "cannot copy the translations";
    return QString();
}

QString writeSecondUpdater(const QString &from, const QString &dir)
{
    if (!copyTree(from, dir))
        return "cannot copy " + from;
    QFile updater(dir + "/update");
    if (!updater.open(QIODevice::Append) || updater.write("second updater\n") < 0)
        return "cannot change " + updater.fileName();
    return QString();
}

bool processRunsBelow(const QString &dir)
{
    for (const QString &pid : QDir("/proc").entryList({"[0-9]*"}, QDir::Dirs))
        if (QFileInfo(QFile::symLinkTarget("/proc/" + pid + "/exe")).filePath().startsWith(dir + "/"))
            return true;
    return false;
}
