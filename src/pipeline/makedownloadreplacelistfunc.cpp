#include "pipeline/makedownloadreplacelistfunc.h"

#include "pipeline/filedigest.h"
#include "pipeline/productini.h"
#include "shell/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>

namespace {

const QString kFieldSeparator = QStringLiteral("::");

QStringList fields(const QSettings &ini, const QString &key)
{
    // A value with a comma reads as a list, which gives no text: an invalid line.
    return ini.value(key).toString().split(kFieldSeparator, Qt::KeepEmptyParts);
}

// Delete values: below 10 and 12 are deletions, 2 of a whole directory; 10, 11
// and 13 up are kept for other uses and skipped.
bool isDeletion(int value)
{
    return value < 10 || value == 12;
}
constexpr int kDeleteRecursively = 2;

} // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(const Configuration *config, UpdateLists *results)
    : m_config(config), m_results(results)
{
}

bool MakeDownloadReplaceListFunc::run()
{
    m_results->clear();
    const QString iniPath = m_config->tempDir() + "/" + productIniName(m_config->isClientUpdate());
    qDebug() << "prodIni" << iniPath;
    emit message(QStringLiteral("Compiling download and replace list for ") +
                 (m_config->isClientUpdate() ? QStringLiteral("client") : QStringLiteral("updater")));

    QSettings ini(iniPath, QSettings::IniFormat);
    m_total = ini.allKeys().size();
    m_counter = 0;
    if (m_total == 0) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }

    for (const QString &section : ini.childGroups()) {
        ini.beginGroup(section);
        const bool compiled = compileSection(ini, section);
        ini.endGroup();
        if (!compiled)
            return false;
    }
    return true;
}

bool MakeDownloadReplaceListFunc::compileSection(QSettings &ini, const QString &section)
{
    QStringList keys = ini.allKeys();
    // Every key names a path: a file, a patch, something to delete or a program to run.
    for (const QString &key : keys)
        if (!checkInside(key, section))
            return false;
    const auto patchesBegin = std::stable_partition(
        keys.begin(), keys.end(), [](const QString &key) { return !key.endsWith(QLatin1String("_patch_")); });
    const QStringList patchKeys(patchesBegin, keys.end());
    keys.erase(patchesBegin, keys.end());

    PatchMap patches;
    if (!readPatches(ini, section, patchKeys, patches))
        return false;
    if (section == QLatin1String("delete")) {
        compileDeletes(ini, keys);
    } else if (section == QLatin1String("preinstall")) {
        compileCommands(ini, keys, m_results->preInstallList);
    } else if (section == QLatin1String("postinstall")) {
        compileCommands(ini, keys, m_results->postInstallList);
    } else {
        for (const QString &key : keys)
            if (!compileFile(ini, section, key, patches))
                return false;
    }
    return true;
}

bool MakeDownloadReplaceListFunc::readPatches(QSettings &ini, const QString &section,
                                              const QStringList &patchKeys, PatchMap &patches)
{
    for (const QString &key : patchKeys) {
        const QStringList f = fields(ini, key);
        if (f.size() != 5) {
            // A patch applied against the wrong file would be worse than no update.
            warnInvalidLine(section);
            return false;
        }
        if (!checkInside(f[4], section))
            return false;
        const PatchEntry patch{section, key, f[0], f[1].toULongLong(), f[4], f[2], f[3].toULongLong()};
        patches.insert(patch.target, patch);
        qDebug() << "ADD PATCH" << patch.target << key << patch.hash << patch.size << patch.oldHash
                 << patch.oldSize;
    }
    return true;
}

void MakeDownloadReplaceListFunc::compileDeletes(QSettings &ini, const QStringList &keys)
{
    for (const QString &key : keys) {
        countKey();
        if (!QFileInfo::exists(m_config->installDir() + "/" + key))
            continue;
        const int value = ini.value(key).toInt();
        if (isDeletion(value))
            m_results->deleteList << DeleteEntry{key, value == kDeleteRecursively};
    }
}

void MakeDownloadReplaceListFunc::compileCommands(QSettings &ini, const QStringList &keys,
                                                  QList<InstallCommand> &commands)
{
    for (const QString &key : keys) {
        const QStringList value = ini.value(key).toStringList();
        qDebug() << "prepostinstall cmd" << key << value;
        if (value.isEmpty())
            continue;
        const QStringList osList = value[0].split(kFieldSeparator, Qt::KeepEmptyParts);
        const QStringList args =
            value.size() >= 2 ? value[1].split(kFieldSeparator, Qt::KeepEmptyParts) : QStringList();
        qDebug() << "--->" << key << "os list" << osList << "args" << args;
        // Once per naming of this platform; other systems' commands are not ours to run.
        for (const QString &os : osList)
            if (os.toLower() == QLatin1String("linux64"))
                commands << InstallCommand{key, args};
    }
}

bool MakeDownloadReplaceListFunc::compileFile(QSettings &ini, const QString &section, const QString &key,
                                              const PatchMap &patches)
{
    countKey();
    const QStringList f = fields(ini, key);
    if (f.size() != 2 && f.size() != 5) {
        warnInvalidLine(section);
        return true;
    }
    DownloadEntry download{section, key, f[0], f[1].toULongLong()};
    ReplaceEntry replace{section, key, QString(), 0, QString(), QString()};
    if (f.size() == 5) {
        replace.hash = f[2];
        replace.size = f[3].toULongLong();
        replace.target = f[4];
        if (!checkInside(replace.target, section))
            return false;
    }

    const QString installed = m_config->installDir() + "/" + replace.installName();
    const bool exists = QFileInfo::exists(installed);
    qDebug() << "CHECK PATCH" << replace.target << exists << patches.contains(replace.target);
    if (!exists) {
        queue(download, replace);
        return true;
    }
    // Read once for every comparison below.
    const QString digest = fileSha512Hex(installed);
    if (!replace.target.isEmpty()) {
        for (const PatchEntry &candidate : patches.values(replace.target)) {
            const bool match = sameSha512Hex(digest, candidate.oldHash);
            qDebug() << "Check Sig" << installed << candidate.oldHash << "=>" << match;
            if (match) {
                // The patch is downloaded instead of the packed file.
                replace.patch = candidate.name;
                download.name = candidate.name;
                download.hash = candidate.hash;
                download.size = candidate.size;
                qDebug() << "Found patch for" << key << installed;
                queue(download, replace);
                return true;
            }
        }
    }
    const QString expected = replace.isPacked() ? replace.hash : download.hash;
    if (!sameSha512Hex(digest, expected)) {
        queue(download, replace);
        return true;
    }
    return m_config->isClientUpdate() || copyUpdaterFile(installed, replace.installName(), expected);
}

void MakeDownloadReplaceListFunc::queue(const DownloadEntry &download, const ReplaceEntry &replace)
{
    m_results->replaceList << replace;
    const QString local = m_config->tempDir() + "/" + download.name;
    if (QFileInfo::exists(local) && fileHasSha512(local, download.hash))
        return;
    m_results->downloadList << download;
    qDebug() << "Queueing download:" << replace.name;
}

bool MakeDownloadReplaceListFunc::copyUpdaterFile(const QString &installed, const QString &installName,
                                                  const QString &digest)
{
    const QString destination = m_config->tempDir() + "/" + installName;
    QDir().mkpath(QFileInfo(destination).path());
    const bool copied = QFile::copy(installed, destination);
    qDebug() << "Copying updater files:" << installed << "to" << destination << copied;
    // A copy is not overwritten: one left by an earlier try of this session
    // stays when it is right. Anything else would hand over to an updater
    // missing a file.
    if (copied || fileHasSha512(destination, digest))
        return true;
    emit message(QString("Could not copy '%1' to '%2'").arg(installed, destination));
    return false;
}

void MakeDownloadReplaceListFunc::countKey()
{
    ++m_counter;
    emit progress(qreal(m_counter) / m_total);
}

bool MakeDownloadReplaceListFunc::checkInside(const QString &path, const QString &section)
{
    if (isInsidePath(path))
        return true;
    emit message(
        QString("Product ini names a path outside its directory in section %1: '%2'").arg(section, path));
    return false;
}

void MakeDownloadReplaceListFunc::warnInvalidLine(const QString &section)
{
    emit message(QString("Warning: product ini contains invalid line in section %1").arg(section));
}
