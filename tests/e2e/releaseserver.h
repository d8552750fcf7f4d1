#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <functional>

// The update server's tree, made with the makers' real tools: vxpublish publishes a
// release and the version answer, and a published product ini can be changed and signed again (vxpatch,
// vxsign) to serve files in the forms vxpublish does not write (plain, gzip), to add
// delete lines and install commands, or to make a fault.
class ReleaseServer
{
public:
    // The client product's ini.
    static const QString kClientIni;

    ReleaseServer(const QString &root, const QString &privateKey);

    QString root() const { return m_root; }
    // root/VERSION/SECTION/NAME, or root/VERSION/NAME without a section.
    QString servedPath(int version, const QString &section, const QString &name) const;

    // vxpublish RELEASE_DIR VERSION root --key KEY ARGS...
    bool publish(const QString &releaseDir, int version, const QStringList &args = {});
    // vxpublish verify of a published version as a maker runs it before uploading,
    // with what a client of each installation in `from` would fetch.
    bool verify(int version, const QStringList &from);

    // vxpublish versions: the version server's answer, served as root/vx3-client-2,
    // offering version on the stable channel.
    bool offer(int version, const QString &display);

    // Unpacks the product ini, lets edit change it, then packs it and signs it with
    // signingKey (the server's key when empty).
    bool editIni(int version, const QString &iniName, const std::function<void(QSettings &)> &edit,
                 const QString &signingKey = QString());

    // Serves the file at path of releaseDir plainly (the name is the path) or
    // gzip-compressed (path + ".gz") in place of its packed form and its patches.
    bool servePlain(int version, const QString &iniName, const QString &section, const QString &releaseDir,
                    const QString &path);
    bool serveGzip(int version, const QString &iniName, const QString &section, const QString &releaseDir,
                   const QString &path);

    // Replaces the served file of the ini line key with data and lists its new digest
    // and size, as a maker who published broken data would.
    bool replaceServedFile(int version, const QString &iniName, const QString &section, const QString &key,
                           const QByteArray &data);

    // The key of the patch line of section for the installed path, empty if none.
    QString patchKey(int version, const QString &iniName, const QString &section, const QString &path);

    QString error() const { return m_error; }

private:
    bool runTool(const QString &program, const QStringList &args);
    bool serveInstead(int version, const QString &iniName, const QString &section, const QString &path,
                      const QString &key, const QString &value);

    const QString m_root;
    const QString m_privateKey;
    QString m_error;
};

QString sha512Hex(const QByteArray &data);
