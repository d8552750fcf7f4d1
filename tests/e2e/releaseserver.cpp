/*
 * Drives a release tree on disk through the external tools, each run by runTool, which leaves the
 * latest failure's text in m_error for error(). editIni is the shared cycle: unpack, edit, pack,
 * then sign. serveInstead and replaceServedFile rewrite ini lines through it after the served
 * files are written, and servePlain and serveGzip go through serveInstead. Ini values built here
 * start with a digest::size field from field().
 */
#include "releaseserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <zlib.h>

const QString ReleaseServer::kClientIni = QStringLiteral("vx3_client_linux_amd64.ini");

namespace {

bool readFile(const QString &path, QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    data = file.readAll();
    return true;
}

// The mkpath result is not checked; a missing directory shows as a failed open.
bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

bool writeGzip(const QString &path, const QByteArray &data)
{
    gzFile out = gzopen(QFile::encodeName(path).constData(), "wb9");
    if (!out)
        return false;
    // Empty data counts as written without a call to gzwrite.
    const bool written =
        data.isEmpty() || gzwrite(out, data.constData(), unsigned(data.size())) == data.size();
    // gzclose runs whatever the write gave, so the handle is released; success needs both.
    return gzclose(out) == Z_OK && written;
}

// An ini field: the 128 hex digits of the SHA-512 digest, then ::, then the byte count, ending in
// ::5 for five bytes.
QString field(const QByteArray &data)
{
    return sha512Hex(data) + "::" + QString::number(data.size());
}

} // namespace

QString sha512Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

ReleaseServer::ReleaseServer(const QString &root, const QString &privateKey)
    : m_root(QDir(root).absolutePath()), m_privateKey(privateKey)
{
    QDir().mkpath(m_root);
}

QString ReleaseServer::servedPath(int version, const QString &section, const QString &name) const
{
    // For version 2, section files and name notes.txt: root/2/files/notes.txt.
    const QString dir = m_root + "/" + QString::number(version);
    return section.isEmpty() ? dir + "/" + name : dir + "/" + section + "/" + name;
}

bool ReleaseServer::runTool(const QString &program, const QStringList &args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    // A five-minute timeout, a crash and a non-zero exit all fail. The message holds the command
    // line, the merged output and Qt's error string. m_error is not cleared on success.
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        m_error = program + " " + args.join(' ') + " failed: " + QString::fromLocal8Bit(process.readAll()) +
                  process.errorString();
        return false;
    }
    return true;
}

bool ReleaseServer::publish(const QString &releaseDir, int version, const QStringList &args)
{
    return runTool(VXPUBLISH,
                   QStringList{releaseDir, QString::number(version), m_root, "--key", m_privateKey} + args);
}

bool ReleaseServer::verify(int version, const QStringList &from)
{
    QStringList args{"verify", m_root, QString::number(version), "--key",
                     QFileInfo(m_privateKey).absolutePath() + "/release.pub"};
    for (const QString &installation : from)
        args << "--from" << installation;
    return runTool(VXPUBLISH, args);
}

bool ReleaseServer::offer(int version, const QString &display)
{
    // For version 4 and display 3.2.0 the channel argument reads stable=4:3.2.0.
    return runTool(VXPUBLISH, {"versions", m_root + "/vx3-client-2", "--channel",
                               QString("stable=%1:%2").arg(version).arg(display)});
}

bool ReleaseServer::editIni(int version, const QString &iniName, const std::function<void(QSettings &)> &edit,
                            const QString &signingKey)
{
    // The scratch directory and the unpacked ini in it are deleted when the function returns.
    QTemporaryDir scratch;
    const QString ini = scratch.filePath(iniName);
    const QString packed = servedPath(version, QString(), iniName + "._lzma2_");
    if (!runTool(VXPATCH, {"unpack", packed, ini}))
        return false;
    {
        QSettings settings(ini, QSettings::IniFormat);
        edit(settings);
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            m_error = "cannot write " + ini;
            return false;
        }
    }
    const QString signature = servedPath(version, QString(), iniName + ".sig");
    // vxsign's signature is taken from beside the ini as ini.sig. The served one is removed first
    // because QFile::copy does not overwrite an existing file.
    return runTool(VXPATCH, {"pack", ini, packed}) &&
           runTool(VXSIGN, {"sign", signingKey.isEmpty() ? m_privateKey : signingKey, ini}) &&
           (!QFile::exists(signature) || QFile::remove(signature)) && QFile::copy(ini + ".sig", signature);
}

QString ReleaseServer::patchKey(int version, const QString &iniName, const QString &section,
                                const QString &path)
{
    QTemporaryDir scratch;
    const QString ini = scratch.filePath(iniName);
    if (!runTool(VXPATCH, {"unpack", servedPath(version, QString(), iniName + "._lzma2_"), ini}))
        return QString();
    QSettings settings(ini, QSettings::IniFormat);
    settings.beginGroup(section);
    for (const QString &key : settings.allKeys())
        if (key.endsWith("_patch_") && settings.value(key).toString().section("::", 4) == path)
            return key;
    return QString();
}

bool ReleaseServer::serveInstead(int version, const QString &iniName, const QString &section,
                                 const QString &path, const QString &key, const QString &value)
{
    return editIni(version, iniName, [&](QSettings &ini) {
        ini.beginGroup(section);
        // allKeys gives a list taken before the loop, so keys can be removed inside it. The packed
        // line and every patch line of path go, with their served files, before the one new line
        // is set.
        for (const QString &old : ini.allKeys()) {
            const bool packedLine = old == path + "._lzma2_";
            const bool patchLine =
                old.endsWith("_patch_") && ini.value(old).toString().section("::", 4) == path;
            if (packedLine || patchLine) {
                QFile::remove(servedPath(version, section, old));
                ini.remove(old);
            }
        }
        ini.setValue(key, value);
        ini.endGroup();
    });
}

bool ReleaseServer::servePlain(int version, const QString &iniName, const QString &section,
                               const QString &releaseDir, const QString &path)
{
    QByteArray data;
    if (!readFile(releaseDir + "/" + path, data) || !writeFile(servedPath(version, section, path), data)) {
        m_error = "cannot serve " + path + " plainly";
        return false;
    }
    return serveInstead(version, iniName, section, path, path, field(data));
}

bool ReleaseServer::serveGzip(int version, const QString &iniName, const QString &section,
                              const QString &releaseDir, const QString &path)
{
    const QString served = servedPath(version, section, path + ".gz");
    QByteArray data;
    QByteArray compressed;
    if (!readFile(releaseDir + "/" + path, data) || !QDir().mkpath(QFileInfo(served).path()) ||
        !writeGzip(served, data) || !readFile(served, compressed)) {
        m_error = "cannot serve " + path + " gzip-compressed";
        return false;
    }
    // The line lists the compressed bytes as read back from disk, then the original bytes, then
    // the path.
    return serveInstead(version, iniName, section, path, path + ".gz",
                        field(compressed) + "::" + field(data) + "::" + path);
}

bool ReleaseServer::replaceServedFile(int version, const QString &iniName, const QString &section,
                                      const QString &key, const QByteArray &data)
{
    if (!writeFile(servedPath(version, section, key), data)) {
        m_error = "cannot write the served " + key;
        return false;
    }
    return editIni(version, iniName, [&](QSettings &ini) {
        ini.beginGroup(section);
        // Keeps everything after the first two fields: "h::10::g::20::p" becomes field(data) +
        // "::g::20::p", and a line of only digest and size becomes field(data).
        const QString rest = ini.value(key).toString().section("::", 2);
        ini.setValue(key, rest.isEmpty() ? field(data) : field(data) + "::" + rest);
        ini.endGroup();
    });
}
