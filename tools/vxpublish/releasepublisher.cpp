/*
 * Builds one release of a product in a staging directory inside the server tree, then moves it
 * into place. publish checks the section name, that the version is free, and the release and
 * earlier trees, and imports the private key. publishTree then packs every file in parallel with
 * patches from earlier releases, writes the product ini with deletions and install commands, and
 * packs and signs it. moveIntoPlace finally renames the result to the version directory. Each step
 * reports failure through fail, which keeps the message in m_error. m_previous, m_versionDir and
 * m_key are set by earlier steps and read by later ones, so this order is required.
 */
#include "releasepublisher.h"

#include "ensemblepatchgenerator.h"
#include "ininames.h"
#include "pipeline/crypt_exception.h"
#include "pipeline/crypto.h"
#include "preprocessedfilepacker.h"
#include "productfiles.h"
#include "streams.h"

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThreadPool>
#include <atomic>
#include <sys/stat.h>

// The target is OUT_DIR/VERSION, for example out and 7 give out/7; nothing is checked or created
// here.
ReleasePublisher::ReleasePublisher(const Options &options)
    : m_options(options), m_targetDir(QDir(options.outDir).filePath(QString::number(options.version)))
{
}

bool ReleasePublisher::publish()
{
    const QString sectionReason = whySectionIsRefused(m_options.section);
    if (!sectionReason.isEmpty())
        return fail(QString("cannot use the section %1: %2").arg(m_options.section, sectionReason));
    // Both run before the key import, so a name or tree problem is reported even with an unusable
    // key.
    if (!checkVersionIsFree() || !readTrees())
        return false;
    try {
        importKey(m_key, reinterpret_cast<const unsigned char *>(m_options.privateKey.constData()),
                  (unsigned long)m_options.privateKey.size());
    } catch (const crypt_exception &e) {
        return fail(QString("cannot read the signing key: %1").arg(e.what()));
    }
    // A successful import is not enough: only a private key can sign the ini.
    if (m_key.get()->type != PK_PRIVATE)
        return fail(QStringLiteral("the signing key is not a private key"));
    // Built aside and moved into place at the end, so that the server never
    // offers a release that is half written; a failed run leaves nothing. The name
    // is the run's own, so that the client's and the updater's release of one
    // version can be published at the same time.
    QDir().mkpath(m_options.outDir);
    // The leading dot and the .partial suffix keep the staging directory apart from version
    // directories; QTemporaryDir removes whatever is left of it when publish returns.
    QTemporaryDir staging(
        QDir(m_options.outDir).filePath("." + QString::number(m_options.version) + ".partial-XXXXXX"));
    if (!staging.isValid())
        return fail(QString("cannot create a directory in %1").arg(m_options.outDir));
    // Served as the version directory, so readable like one made by mkdir.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(QFile::encodeName(staging.path()).constData(), 0777 & ~mask);
    m_versionDir = QDir(staging.path());
    // publishTree writes into m_versionDir, so that must be set first; moveIntoPlace runs only
    // after every file and the signed ini are written.
    return publishTree() && moveIntoPlace();
}

bool ReleasePublisher::checkVersionIsFree()
{
    const QDir target(m_targetDir);
    const QString ini = productIniName(m_options.clientProduct);
    // Either the packed ini or its signature marks this product's release as already published in
    // this version.
    if (target.exists(ini + kPackedSuffix) || target.exists(ini + kSignatureSuffix))
        return fail(QString("%1 already holds the %2's release; a published release is never changed")
                        .arg(m_targetDir, productName(m_options.clientProduct)));
    // The other product of the same version may be there; its files must stay its own.
    if (QFileInfo::exists(target.filePath(m_options.section)))
        return fail(QString("%1 exists already (the %2's release uses it); publish with another --section")
                        .arg(target.filePath(m_options.section), productName(!m_options.clientProduct)));
    return true;
}

bool ReleasePublisher::moveIntoPlace()
{
    // The other product's release may arrive in the meantime; then both share the directory.
    if (QDir().rename(m_versionDir.path(), m_targetDir))
        return true;
    // A failure for any reason other than an existing directory is reported as is.
    if (!QFileInfo(m_targetDir).isDir())
        return fail(QString("cannot rename %1 to %2").arg(m_versionDir.path(), m_targetDir));
    // The version holds the other product: the section goes first and the signed
    // ini last, so that the release becomes visible only when all it names is there.
    const QString ini = productIniName(m_options.clientProduct);
    const QStringList entries{m_options.section, ini + kSignatureSuffix, ini + kPackedSuffix};
    QStringList moved;
    for (const QString &entry : entries) {
        // An entry already present in the target is never overwritten. On any failure the entries
        // moved so far are renamed back into staging, so the other product's directory keeps only
        // what it had.
        if (QFileInfo::exists(QDir(m_targetDir).filePath(entry)) ||
            !QDir().rename(m_versionDir.filePath(entry), QDir(m_targetDir).filePath(entry))) {
            for (const QString &back : moved)
                QDir().rename(QDir(m_targetDir).filePath(back), m_versionDir.filePath(back));
            return fail(QString("cannot move %1 into %2").arg(entry, m_targetDir));
        }
        moved << entry;
    }
    return true;
}

bool ReleasePublisher::readTrees()
{
    if (!m_release.read(m_options.releaseDir))
        return fail(m_release.error());
    // An empty release is refused.
    if (m_release.files().isEmpty())
        return fail(QString("%1 holds no files").arg(m_options.releaseDir));
    // Every path is checked before any packing starts, so a bad name fails the run before any file
    // is written.
    for (const QString &path : m_release.files()) {
        const QString reason = whyFileNameIsRefused(path);
        if (!reason.isEmpty())
            return fail(
                QString("cannot publish %1: %2").arg(QDir(m_options.releaseDir).filePath(path), reason));
    }
    for (const QString &dir : m_options.previousDirs) {
        ReleaseTree previous;
        if (!previous.read(dir))
            return fail(previous.error());
        // Clients put new files in place before they delete old ones, so a file
        // cannot become a directory of the same name, nor the other way round.
        for (const QString &path : previous.files())
            if (m_release.hasDirectory(path))
                return fail(QString("%1 is a file in %2 and a directory in this release; clients cannot turn "
                                    "one into the other, publish a release without it first")
                                .arg(path, dir));
        for (const QString &path : previous.directories())
            if (m_release.hasFile(path))
                return fail(QString("%1 is a directory in %2 and a file in this release; clients cannot turn "
                                    "one into the other, publish a release without it first")
                                .arg(path, dir));
        // m_previous keeps the order of --previous; that index is used again for the patch numbers
        // and for previousDirs in messages.
        m_previous << previous;
    }
    return true;
}

bool ReleasePublisher::publishTree()
{
    // The ini is written in its own temporary directory outside staging; only its packed and
    // signed forms reach the release.
    QTemporaryDir scratch;
    const QString iniPath = scratch.filePath(productIniName(m_options.clientProduct));
    {
        QSettings ini(iniPath, QSettings::IniFormat);
        // File lines go into the section's group, which is closed before the deletion and command
        // groups are written.
        ini.beginGroup(m_options.section);
        if (!publishFiles(ini))
            return false;
        ini.endGroup();
        if (!listDeletions(ini) ||
            !listCommands(QLatin1String(kPreInstallSection), m_options.preInstall, ini) ||
            !listCommands(QLatin1String(kPostInstallSection), m_options.postInstall, ini))
            return false;
        // sync writes the file now, so status reports a write failure here rather than at
        // destruction.
        ini.sync();
        if (ini.status() != QSettings::NoError)
            return fail(QString("cannot write %1").arg(iniPath));
    }
    return publishIni(iniPath);
}

bool ReleasePublisher::publishFiles(QSettings &ini)
{
    const QStringList &files = m_release.files();
    const QString sectionDir = m_versionDir.filePath(m_options.section);
    // One slot per file, filled only by the thread that took that index, so the slots need no
    // lock.
    QVector<FileResult> results(files.size());
    std::atomic<int> next{0};
    // After a failure no more files are started; the ones under way finish.
    std::atomic<bool> failed{false};
    const auto work = [&] {
        // next++ hands out each index once across all threads; a thread stops when the indexes run
        // out or any file has failed.
        for (int i = next++; i < files.size() && !failed; i = next++) {
            results[i] = publishFile(sectionDir, files[i]);
            if (!results[i].error.isEmpty())
                failed = true;
        }
    };
    // jobs 0 means one thread per core; the max below keeps at least one thread.
    const int jobs = m_options.jobs > 0 ? m_options.jobs : QThread::idealThreadCount();
    {
        QThreadPool pool;
        pool.setMaxThreadCount(std::max(jobs, 1));
        // One worker per thread, and each keeps taking indexes, so the number of workers does not
        // depend on the number of files.
        for (int t = 0; t < pool.maxThreadCount(); ++t)
            pool.start(work);
        // waitForDone returns only when all workers have ended, which keeps the locals they
        // capture alive long enough.
        pool.waitForDone();
    }
    // In list order, so that the error told does not depend on which thread was faster.
    for (const FileResult &result : qAsConst(results)) {
        if (!result.error.isEmpty())
            return fail(result.error);
        // Any error aborts the run before the ini is written, so lines set for earlier files never
        // reach a release.
        for (const auto &line : result.lines)
            ini.setValue(line.first, line.second);
    }
    return true;
}

ReleasePublisher::FileResult ReleasePublisher::publishFile(const QString &sectionDir,
                                                           const QString &path) const
{
    FileResult result;
    QByteArray data;
    // sourceOf maps the release path to the file on disk; messages name the release path.
    if (!readWholeFile(m_release.sourceOf(path), data)) {
        result.error = QString("cannot read %1").arg(path);
        return result;
    }
    vxpatch::ByteSink packed;
    if (!vxpatch::WritePackedFile(data.constData(), size_t(data.size()), packed)) {
        result.error = QString("cannot pack %1").arg(path);
        return result;
    }
    const QString packedName = path + kPackedSuffix;
    result.error = writeFile(sectionDir + "/" + packedName, bytesOf(packed));
    if (!result.error.isEmpty())
        return result;
    // Built from the packed file's name, digest and length, then the unpacked data's digest and
    // size and its release path.
    const FileLine line{
        packedName, sha512Hex(bytesOf(packed)), packed.Length(), sha512Hex(data), quint64(data.size()), path,
        true};
    result.lines << qMakePair(packedName, line.value());
    // The packed size is the bar a patch must beat; a patch error lands in result.error.
    publishPatches(sectionDir, path, data, qint64(packed.Length()), result);
    return result;
}

void ReleasePublisher::publishPatches(const QString &sectionDir, const QString &path, const QByteArray &data,
                                      qint64 packedSize, FileResult &result) const
{
    // k indexes m_previous and previousDirs alike, since readTrees appended one tree per directory
    // in order or failed.
    for (int k = 0; k < m_previous.size(); ++k) {
        const ReleaseTree &previous = m_previous.at(k);
        QByteArray old;
        if (!previous.hasFile(path))
            continue;
        if (!readWholeFile(previous.sourceOf(path), old)) {
            result.error = QString("cannot read %1").arg(previous.sourceOf(path));
            return;
        }
        // Clients cannot map an empty file to patch it; they get the packed file.
        if (old.isEmpty() || old == data)
            continue;
        // Reached only for a changed, non-empty old file.
        vxpatch::ByteSink patch;
        const vxpatch::PatchStatus status = vxpatch::GenerateEnsemblePatch(
            reinterpret_cast<const uint8_t *>(old.constData()), size_t(old.size()),
            reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()), patch);
        if (status != vxpatch::kPatchOk) {
            result.error =
                QString("cannot make a patch for %1 from %2").arg(path, m_options.previousDirs.at(k));
            return;
        }
        // A patch as large as the packed file saves nothing.
        if (qint64(patch.Length()) >= packedSize)
            continue;
        // The number passed is k + 1, so patches from the first --previous directory get 1.
        const QString name = patchName(path, k + 1);
        result.error = writeFile(sectionDir + "/" + name, bytesOf(patch));
        if (!result.error.isEmpty())
            return;
        // Besides the patch's own digest and length, the line carries the old file's digest and
        // size and the release path.
        const PatchLine line{name,           sha512Hex(bytesOf(patch)), patch.Length(),
                             sha512Hex(old), quint64(old.size()),       path};
        result.lines << qMakePair(name, line.value());
    }
}

bool ReleasePublisher::listDeletions(QSettings &ini)
{
    // Within a directory that is gone, one recursive deletion of its topmost
    // directory covers everything, so that no empty directory stays behind.
    const auto parentKept = [this](const QString &path) {
        const int slash = path.lastIndexOf('/');
        return slash < 0 || m_release.hasDirectory(path.left(slash));
    };
    // A map, so a path listed by several earlier releases is written once, and the keys come out
    // sorted.
    QMap<QString, int> deletions;
    for (const ReleaseTree &previous : qAsConst(m_previous)) {
        for (const QString &dir : previous.directories())
            if (!m_release.hasDirectory(dir) && parentKept(dir))
                deletions.insert(dir, DeleteDirectory);
        for (const QString &path : previous.files())
            if (!m_release.hasFile(path) && parentKept(path))
                deletions.insert(path, DeleteFile);
    }
    ini.beginGroup(QLatin1String(kDeleteSection));
    for (auto it = deletions.cbegin(); it != deletions.cend(); ++it) {
        // Checked here because readTrees validates only this release's names, not those of earlier
        // trees.
        const QString reason = whyKeyIsRefused(it.key());
        if (!reason.isEmpty())
            return fail(
                QString("cannot list %1 of an earlier release for deletion: %2").arg(it.key(), reason));
        ini.setValue(it.key(), it.value());
    }
    ini.endGroup();
    return true;
}

bool ReleasePublisher::listCommands(const QString &group, const QStringList &commands, QSettings &ini)
{
    ini.beginGroup(group);
    for (const QString &command : commands) {
        // Splits on spaces and skips empty parts, so "  run  a " gives run and a. An empty command
        // yields an empty first word, which whyKeyIsRefused rejects.
        const QStringList words = command.split(' ', Qt::SkipEmptyParts);
        const QString reason = whyKeyIsRefused(words.value(0));
        if (!reason.isEmpty())
            return fail(QString("cannot use the %1 command \"%2\": %3").arg(group, command, reason));
        for (const QString &word : words.mid(1))
            if (word.contains(kFieldSeparator))
                return fail(QString("cannot use the %1 command \"%2\": \"%3\" separates its arguments")
                                .arg(group, command, kFieldSeparator));
        // Keyed by the program name, so of two commands with the same program only the last is
        // kept.
        ini.setValue(words[0], CommandLine{words[0], {kThisOperatingSystem}, words.mid(1)}.value());
    }
    ini.endGroup();
    return true;
}

bool ReleasePublisher::publishIni(const QString &iniPath)
{
    QByteArray ini;
    if (!readWholeFile(iniPath, ini))
        return fail(QString("cannot read %1").arg(iniPath));
    vxpatch::ByteSink packed;
    if (!vxpatch::WritePackedFile(ini.constData(), size_t(ini.size()), packed))
        return fail(QStringLiteral("cannot pack the product ini"));
    // The limits apply to both the raw and the packed size and are checked before signing, so an
    // oversized ini writes nothing.
    const QString sizeProblem = whyIniSizeIsRefused(ini.size(), qint64(packed.Length()));
    if (!sizeProblem.isEmpty())
        return fail(sizeProblem + "; publish fewer files or shorter names");
    std::vector<unsigned char> signature;
    try {
        // The updater checks the unpacked ini.
        signature = signData(m_key, reinterpret_cast<const unsigned char *>(ini.constData()),
                             (unsigned long)ini.size());
    } catch (const crypt_exception &e) {
        return fail(QString("cannot sign the product ini: %1").arg(e.what()));
    }
    const QString name = QFileInfo(iniPath).fileName();
    // The packed ini is written before its signature; if either write fails the staging directory
    // is not moved into place.
    QString problem = writeFile(m_versionDir.filePath(name + kPackedSuffix), bytesOf(packed));
    if (problem.isEmpty())
        problem =
            writeFile(m_versionDir.filePath(name + kSignatureSuffix),
                      QByteArray(reinterpret_cast<const char *>(signature.data()), int(signature.size())));
    // fail returns false, so this returns true only when both writes succeeded.
    return problem.isEmpty() || fail(problem);
}

QString ReleasePublisher::writeFile(const QString &path, const QByteArray &data)
{
    // Parent directories are made on demand because release paths may be nested; QSaveFile keeps a
    // partial file from appearing under the name.
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        return QString("cannot write %1").arg(path);
    return QString();
}

bool ReleasePublisher::fail(const QString &text)
{
    // Only the latest message is kept; each caller returns right after calling fail.
    m_error = text;
    return false;
}
