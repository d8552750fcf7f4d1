#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSettings>
#include <QStringList>

// Checks a published version as a client would use it: each product ini's
// signature, every listed file's size and digest (unpacked too), and every patch
// applied to its old file, which is taken from an installation given with
// `fromDirs` or from another version below the same server tree. For each
// installation it also tells what a client would fetch.
class ReleaseVerifier
{
public:
    struct Options
    {
        QString outDir;
        int version = 0;
        QByteArray publicKey; // PKCS #1 RSAPublicKey DER
        QStringList fromDirs;
    };

    explicit ReleaseVerifier(const Options &options);

    // False when anything a client needs is wrong; problems() says what.
    bool verify();
    const QStringList &problems() const { return m_problems; }
    // What was checked, and for each installation what a client would fetch.
    const QStringList &report() const { return m_report; }

private:
    struct ListedFile
    {
        QString section;
        QString name;
        QString hash;
        qint64 size = 0;
        // As installed; the same as above for a plain file.
        QString installedHash;
        qint64 installedSize = 0;
        QString path;
    };
    struct ListedPatch
    {
        QString section;
        QString name;
        QString hash;
        qint64 size = 0;
        QString oldHash;
        qint64 oldSize = 0;
        QString target;
    };
    struct Product
    {
        bool client = true;
        QList<ListedFile> files;
        QList<ListedPatch> patches;
    };

    bool readProduct(const QString &versionDir, bool client, bool checkSignature, Product &product);
    void readSection(QSettings &ini, const QString &section, Product &product);
    void checkFile(const ListedFile &file);
    void checkPatch(const Product &product, const ListedPatch &patch);
    // The content of a file with this digest, from an installation or another version.
    bool findOld(const QString &hash, const QString &target, QByteArray &old);
    // The installed form of a published file.
    bool unpackFile(const QString &packedPath, const ListedFile &file, QByteArray &installed);
    void reportInstallation(const QString &dir, const Product &product);
    void problem(const QString &text) { m_problems << text; }

    const Options m_options;
    const QString m_versionDir;
    // Installed digest -> a published file of another version that installs it.
    QHash<QString, QPair<QString, ListedFile>> m_otherVersions;
    bool m_otherVersionsRead = false;
    QStringList m_problems;
    QStringList m_report;
};
