/*
 * Sets up, under one directory, everything an update test from release A to release B needs.
 * prepare() builds the sample product's two releases and the test-key updater, adds data to B that
 * does not compress, and publishes B as version 2 with patches from A into servedDir(), next to a
 * banner file and the version server's answer. After that, installA() gives each run a fresh copy
 * of A plus the updater, and expectedB() or expectedA() give the sorted tree state the run should
 * end in. publishAAgain() adds A as version 3 for runs that go back from B. The other calls read
 * the built releases, so prepare() has to succeed first.
 */
#include "updatescenario.h"

#include "installedupdater.h"
#include "treestate.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>

UpdateScenario::UpdateScenario(const QString &dir) : m_dir(dir), m_product(dir + "/product") {}

bool UpdateScenario::prepare()
{
    if (!m_product.build()) {
        m_error = m_product.error();
        return false;
    }
    m_error = writeInstalledUpdater(m_dir + "/updater");
    if (!m_error.isEmpty())
        return false;
    // Data that do not compress: B's download is as large as what it installs.
    QFile noise(m_product.releaseB() + "/data/noise.bin");
    // A fixed seed makes the noise, and so B's published size, the same on every run. The 1 MiB
    // buffer is filled as 262144 32-bit words (1048576 / 4), so no byte stays uninitialized.
    QRandomGenerator random(7);
    QByteArray bytes(kNoiseSize, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / int(sizeof(quint32)));
    if (!noise.open(QIODevice::WriteOnly) || noise.write(bytes) != bytes.size()) {
        m_error = "cannot write " + noise.fileName();
        return false;
    }
    noise.close();
    ReleaseServer server(servedDir(), TESTKEY_PRIV);
    // noise.bin has to be written before publishing, so that B's files and its patches from A
    // include it.
    if (!server.publish(m_product.releaseB(), kVersion, {"--previous", m_product.releaseA()})) {
        m_error = server.error();
        return false;
    }
    // The banner image; only the request for it is looked at.
    QFile banner(servedDir() + "/banner.png");
    if (!banner.open(QIODevice::WriteOnly) || banner.write("banner image") < 0) {
        m_error = "cannot write " + banner.fileName();
        return false;
    }
    banner.close();
    // The version server's answer, on the same server: the stable channel offers B.
    QProcess versions;
    versions.setProcessChannelMode(QProcess::MergedChannels);
    versions.start(VXPUBLISH, {"versions", servedDir() + "/vx3-client-2", "--channel",
                               "stable=" + QString::number(kVersion)});
    if (!versions.waitForFinished(60000) || versions.exitCode() != 0) {
        m_error = "vxpublish versions failed: " + QString::fromLocal8Bit(versions.readAll());
        return false;
    }
    return true;
}

QByteArray UpdateScenario::urlPath(const QString &remotePath)
{
    return QString("/%1/%2").arg(kVersion).arg(remotePath).toUtf8();
}

bool UpdateScenario::publishAAgain()
{
    ReleaseServer server(servedDir(), TESTKEY_PRIV);
    if (!server.publish(m_product.releaseA(), kVersionAAgain, {"--previous", m_product.releaseB()})) {
        m_error = server.error();
        return false;
    }
    return true;
}

QStringList UpdateScenario::clientUpdateArgs()
{
    return clientUpdateArgs(kVersion);
}

QStringList UpdateScenario::clientUpdateArgs(int version)
{
    return {"--clientupdate", "client_linux_amd64", QString::number(version), "#"};
}

QString UpdateScenario::installA(const QString &runDir) const
{
    const QString install = runDir + "/install";
    copyTree(m_product.releaseA(), install);
    // The updater tree is copied second, into the same directory, on top of release A.
    copyTree(m_dir + "/updater", install);
    return install;
}

QStringList UpdateScenario::expectedB(const QString &install) const
{
    return expectedAfter(install, m_product.releaseB());
}

QStringList UpdateScenario::expectedA(const QString &install) const
{
    return expectedAfter(install, m_product.releaseA());
}

QStringList UpdateScenario::expectedAfter(const QString &install, const QString &release)
{
    // Sorting makes the result independent of the order in which the tree lines and the updater's
    // state lines come out.
    QStringList lines = expectedTreeAfter(install, release) + updaterState(install);
    lines.sort();
    return lines;
}
