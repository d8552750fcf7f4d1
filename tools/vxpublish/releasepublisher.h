#pragma once

#include "pipeline/crypto.h"
#include "releasetree.h"

#include <QByteArray>
#include <QDir>
#include <QSettings>
#include <QStringList>

// Publishes one release of a product as a tree for a static web server:
//
//   <out>/<version>/<section>/<path>._lzma2_       every file, packed
//   <out>/<version>/<section>/<path>_<k>_patch_    from the k-th previous release, where the file differs
//   <out>/<version>/<product ini>._lzma2_ and .sig the signed list of it all
//
// Files and directories of previous releases that the release no longer has are
// listed for deletion.
// A version directory holds at most one release of each product, the client's and
// the updater's, each with its own section.
class ReleasePublisher
{
public:
    struct Options
    {
        bool clientProduct = true;
        int version = 0;
        QString releaseDir;
        QString outDir;
        QByteArray privateKey; // PKCS #1 RSAPrivateKey DER
        QString section = QStringLiteral("files");
        QStringList previousDirs;
        QStringList preInstall;  // "command arg arg"
        QStringList postInstall; // the same
        // Files packed and patched at the same time; 0: one per core. The tree
        // published is the same whatever the number.
        int jobs = 0;
    };

    explicit ReleasePublisher(const Options &options);

    // False with error() saying why.
    bool publish();
    QString error() const { return m_error; }

private:
    // False when the version already holds this product, or holds a file or
    // directory where this release's section would go.
    bool checkVersionIsFree();
    // Reads the release and the previous ones; false for a tree that cannot be published.
    bool readTrees();
    // What publishing one file gives: its lines of the product ini, or why it failed.
    struct FileResult
    {
        QList<QPair<QString, QString>> lines;
        QString error;
    };

    bool publishTree();
    // Packs and patches the files on m_options.jobs threads; false with the error of
    // the first file in list order that failed.
    bool publishFiles(QSettings &ini);
    // Called on several threads at once: reads only what no thread changes.
    FileResult publishFile(const QString &sectionDir, const QString &path) const;
    void publishPatches(const QString &sectionDir, const QString &path, const QByteArray &data,
                        qint64 packedSize, FileResult &result) const;
    bool listDeletions(QSettings &ini);
    bool listCommands(const QString &group, const QStringList &commands, QSettings &ini);
    bool publishIni(const QString &iniPath);
    // Renames the built release to the version directory, or into it when the
    // version already holds the other product.
    bool moveIntoPlace();
    // Empty, or why the file could not be written.
    static QString writeFile(const QString &path, const QByteArray &data);
    bool fail(const QString &text);

    const Options m_options;
    const QString m_targetDir;
    // Where the version is built before it is renamed to m_targetDir.
    QDir m_versionDir;
    ReleaseTree m_release;
    QList<ReleaseTree> m_previous;
    RsaKey m_key;
    QString m_error;
};
