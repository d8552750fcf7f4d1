#pragma once

#include "tasks/asyncfunc.h"
#include "tasks/updatelists.h"

#include <QMultiMap>
#include <memory>

class Configuration;
class FileDigestQueue;
class QSettings;

// Worker of MakeDownloadReplaceListTaskSpecification: reads the product ini,
// compares every file it names with the installed one by SHA-512 and compiles
// what to download, put in place, delete and run. In an updater update it also
// copies the updater files that are up to date into the temporary directory, so
// that the temporary directory ends up holding a complete new updater.
class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // Takes what it needs of `config` here, on the GUI thread. `results` starts
    // empty; the task reads it only once this worker has returned, and sharing
    // it keeps it for the worker when the task is deleted while it runs.
    MakeDownloadReplaceListFunc(const Configuration &config, std::shared_ptr<UpdateLists> results);

    bool run() override;

    // Invalid lines told one by one; the rest are only counted, so that an ini
    // of a million bad lines cannot flood the window with warnings.
    static constexpr int kMaxInvalidLineWarnings = 20;

private:
    bool compile(QSettings &ini);
    // A patch line: `name` applied to the installed file whose digest is
    // `oldHash` gives the new version of `target`.
    struct PatchEntry
    {
        QString section;
        QString name;
        QString hash;
        quint64 size = 0;
        QString target;
        QString oldHash;
        quint64 oldSize = 0;
    };
    // By target; the candidates of a target come back last read first.
    using PatchMap = QMultiMap<QString, PatchEntry>;

    // False when the compilation must stop.
    bool compileSection(QSettings &ini, const QString &section);
    bool readPatches(QSettings &ini, const QString &section, const QStringList &patchKeys, PatchMap &patches);
    void compileDeletes(QSettings &ini, const QStringList &keys);
    void compileCommands(QSettings &ini, const QStringList &keys, QList<InstallCommand> &commands);
    // The installed file that compileFile compares for key; empty when it reads none.
    QString installedFileToHash(QSettings &ini, const QString &key) const;
    // False only when the compilation must stop. The key's installed file has its
    // digest at index in digests.
    bool compileFile(QSettings &ini, const QString &section, const QString &key, const PatchMap &patches,
                     FileDigestQueue &digests, int index);
    // Lists a file to put in place, and to download unless a verified copy is already there.
    void queue(const DownloadEntry &download, const ReplaceEntry &replace);
    bool copyUpdaterFile(const QString &installed, const QString &installName, const QString &digest);
    // False, with the reason told, for a path that would reach outside its directory.
    bool checkInside(const QString &path, const QString &section);
    void countKey();
    // For a file line, which is skipped.
    void warnInvalidLine(const QString &section);

    const QString m_tempDir;
    const QString m_installDir;
    const bool m_clientUpdate;
    const std::shared_ptr<UpdateLists> m_results;
    int m_total = 0;
    int m_counter = 0;
    // The progress last reported, in steps of the whole.
    int m_progressStep = -1;
    int m_invalidLines = 0;
};
