/*
 * Compiles the update lists from the product ini in the temporary directory. run counts all keys
 * for progress and hands each section to compileSection. compileSection refuses paths that reach
 * outside, reads the section's patch lines into a map by target, then fills the delete list, a
 * command list or the download and replace lists. File sections hash their installed files through
 * a FileDigestQueue whose indices follow the section's file keys. The counters are reset at each
 * run, and countKey divides by m_total, so run sets it first.
 */
#include "pipeline/makedownloadreplacelistfunc.h"

#include "pipeline/filedigest.h"
#include "pipeline/filedigestqueue.h"
#include "productini/productini.h"
#include "shell/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <algorithm>

namespace {

QString invalidLineText(const QString &section)
{
    return QString("Warning: product ini contains invalid line in section %1").arg(section);
}

// A value with a comma reads as a list, which gives no text: an invalid line.
QString textOf(const QSettings &ini, const QString &key)
{
    return ini.value(key).toString();
}

} // namespace

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(const Configuration &config,
                                                         std::shared_ptr<UpdateLists> results)
    : m_tempDir(config.tempDir()), m_installDir(config.installDir()), m_clientUpdate(config.isClientUpdate()),
      m_results(std::move(results))
{
}

bool MakeDownloadReplaceListFunc::run()
{
    const QString iniPath = m_tempDir + "/" + productIniName(m_clientUpdate);
    qDebug() << "prodIni" << iniPath;
    emit message(QStringLiteral("Compiling download and replace list for ") +
                 (m_clientUpdate ? QStringLiteral("client") : QStringLiteral("updater")));

    QSettings ini(iniPath, QSettings::IniFormat);
    // Every key of every section, patch and command keys included; countKey divides by this.
    m_total = ini.allKeys().size();
    m_counter = 0;
    m_progressStep = -1;
    m_invalidLines = 0;
    // A missing or empty ini gives no keys, and stopping here also keeps countKey from dividing by
    // zero.
    if (m_total == 0) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }
    const bool compiled = compile(ini);
    // Told even when compile failed. For example, 25 skipped file lines give 20 warnings and then
    // one saying 5 more.
    if (m_invalidLines > kMaxInvalidLineWarnings)
        emit message(QString("Warning: product ini contains %1 more invalid lines")
                         .arg(m_invalidLines - kMaxInvalidLineWarnings));
    return compiled;
}

bool MakeDownloadReplaceListFunc::compile(QSettings &ini)
{
    for (const QString &section : ini.childGroups()) {
        // Inside the group, allKeys and value use keys relative to the section; endGroup runs
        // before the result is checked, so the nesting is undone either way.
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
    // The partition is stable, so file keys keep their order, which the digest indices and the
    // lists follow; patch keys move to the end.
    const auto patchesBegin =
        std::stable_partition(keys.begin(), keys.end(), [](const QString &key) { return !isPatchKey(key); });
    const QStringList patchKeys(patchesBegin, keys.end());
    keys.erase(patchesBegin, keys.end());

    PatchMap patches;
    // Patches are read before any file line, so a file line can use a patch listed after it. The
    // map is local to the section, so a patch applies only to files of its own section.
    if (!readPatches(ini, section, patchKeys, patches))
        return false;
    if (section == QLatin1String(kDeleteSection)) {
        compileDeletes(ini, keys);
    } else if (section == QLatin1String(kPreInstallSection)) {
        compileCommands(ini, keys, m_results->preInstallList);
    } else if (section == QLatin1String(kPostInstallSection)) {
        compileCommands(ini, keys, m_results->postInstallList);
    } else {
        // The installed files are hashed on all cores while they are compared in order.
        QStringList installed;
        installed.reserve(keys.size());
        for (const QString &key : keys)
            installed << installedFileToHash(ini, key);
        // Entry i holds the path for keys[i], or an empty path where nothing is read, so the index
        // passed to compileFile ties each key to its digest.
        FileDigestQueue digests(installed);
        for (int i = 0; i < keys.size(); ++i)
            if (!compileFile(ini, section, keys[i], patches, digests, i))
                return false;
    }
    return true;
}

bool MakeDownloadReplaceListFunc::readPatches(QSettings &ini, const QString &section,
                                              const QStringList &patchKeys, PatchMap &patches)
{
    for (const QString &key : patchKeys) {
        PatchLine line;
        if (!PatchLine::parse(key, textOf(ini, key), line)) {
            // A patch applied against the wrong file would be worse than no update.
            // This line ends the compilation, so it is told whatever came before.
            emit message(invalidLineText(section));
            return false;
        }
        if (!checkInside(line.installedPath, section))
            return false;
        const PatchEntry patch{section,      key,         line.hash, line.size, line.installedPath,
                               line.oldHash, line.oldSize};
        // insert keeps duplicates, so one target may have several patches, each starting from a
        // different old digest.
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
        // Counted before the check, so progress also advances for keys whose file is already gone;
        // such keys add nothing.
        if (!QFileInfo::exists(m_installDir + "/" + key))
            continue;
        const int value = ini.value(key).toInt();
        // Any deletion value other than DeleteDirectory lists the entry as a plain file.
        if (isDeletion(value))
            m_results->deleteList << DeleteEntry{key, value == DeleteDirectory};
    }
}

void MakeDownloadReplaceListFunc::compileCommands(QSettings &ini, const QStringList &keys,
                                                  QList<InstallCommand> &commands)
{
    for (const QString &key : keys) {
        // Read as a list so that commas split the value; a line that fails to parse is dropped
        // without a warning or a count.
        const QStringList value = ini.value(key).toStringList();
        qDebug() << "prepostinstall cmd" << key << value;
        CommandLine line;
        if (!CommandLine::parse(key, value, line))
            continue;
        qDebug() << "--->" << key << "os list" << line.operatingSystems << "args" << line.arguments;
        // Once per naming of this platform; other systems' commands are not ours to run.
        for (int i = line.runsHere(); i > 0; --i)
            commands << InstallCommand{key, line.arguments};
    }
}

QString MakeDownloadReplaceListFunc::installedFileToHash(QSettings &ini, const QString &key) const
{
    FileLine line;
    // Nothing is read for a line that compileFile refuses before it compares.
    if (!FileLine::parse(key, textOf(ini, key), line) ||
        (line.isPacked() && !isInsidePath(line.installedPath)))
        return QString();
    // The line's installed path when it gives one, otherwise the key. This must name the file
    // compileFile checks, or the digest at this index would belong to another file.
    const QString installed = m_installDir + "/" + (line.installedPath.isEmpty() ? key : line.installedPath);
    // A missing file gets no digest; compileFile queues it without asking for one.
    return QFileInfo::exists(installed) ? installed : QString();
}

bool MakeDownloadReplaceListFunc::compileFile(QSettings &ini, const QString &section, const QString &key,
                                              const PatchMap &patches, FileDigestQueue &digests, int index)
{
    countKey();
    FileLine line;
    // An unparsable file line is skipped and counted, and the compilation goes on.
    if (!FileLine::parse(key, textOf(ini, key), line)) {
        warnInvalidLine(section);
        return true;
    }
    // Only packed lines have their installed path checked here; the key itself was checked in
    // compileSection.
    if (line.isPacked() && !checkInside(line.installedPath, section))
        return false;
    // download starts as the packed file and replace as the installed result; a matching patch
    // swaps the download below.
    DownloadEntry download{section, key, line.hash, line.size};
    ReplaceEntry replace{section, key, line.installedHash, line.installedSize, line.installedPath, QString()};

    const QString installed = m_installDir + "/" + replace.installName();
    const bool exists = QFileInfo::exists(installed);
    qDebug() << "CHECK PATCH" << replace.target << exists << patches.contains(replace.target);
    // Nothing is installed, so the full file is queued without reading a digest.
    if (!exists) {
        queue(download, replace);
        return true;
    }
    // Read once for every comparison below.
    const QString digest = digests.digest(index);
    if (!replace.target.isEmpty()) {
        for (const PatchEntry &candidate : patches.values(replace.target)) {
            // Candidates come last read first, and the first whose old digest matches the
            // installed file wins.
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
    // A packed file is compared with the digest of what it unpacks to; an unpacked file is
    // installed as downloaded, so its own digest is the target.
    const QString expected = replace.isPacked() ? replace.hash : download.hash;
    // Any mismatch, including an old version no patch starts from, queues the full file.
    if (!sameSha512Hex(digest, expected)) {
        queue(download, replace);
        return true;
    }
    // The file is up to date: a client update needs nothing more, while an updater update still
    // needs its copy in the temporary directory.
    return m_clientUpdate || copyUpdaterFile(installed, replace.installName(), expected);
}

void MakeDownloadReplaceListFunc::queue(const DownloadEntry &download, const ReplaceEntry &replace)
{
    // Listed to put in place whether or not it must be fetched.
    m_results->replaceList << replace;
    const QString local = m_tempDir + "/" + download.name;
    // For a patch, download.name is the patch, so a verified patch left by an earlier try is
    // reused.
    if (QFileInfo::exists(local) && fileHasSha512(local, download.hash))
        return;
    m_results->downloadList << download;
    qDebug() << "Queueing download:" << replace.name;
}

bool MakeDownloadReplaceListFunc::copyUpdaterFile(const QString &installed, const QString &installName,
                                                  const QString &digest)
{
    const QString destination = m_tempDir + "/" + installName;
    // installName may include subdirectories, which the copy does not create.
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
    // Every step of the bar, not every key: an ini may list a million.
    constexpr int kSteps = 1000;
    // qint64 keeps m_counter * 1000 from overflowing int beyond about two million keys. For
    // example, with m_total 4000 the step changes every 4 keys, so about 1000 signals are sent in
    // all.
    const int step = int(qint64(m_counter) * kSteps / m_total);
    // m_progressStep starts at -1, so the first call always reports.
    if (step == m_progressStep)
        return;
    m_progressStep = step;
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
    // Lines past the limit are still counted, so run can report how many were not told.
    if (++m_invalidLines <= kMaxInvalidLineWarnings)
        emit message(invalidLineText(section));
}
