#include "nginxserver.h"
#include "treestate.h"
#include "updaterprocess.h"
#include "updatescenario.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/stat.h>

// The real updater against nginx on a machine whose disk fails it: the temporary
// directory or the installation fills up, the installation cannot be written, a
// program of it runs while it is replaced, or the temporary directory is on another
// file system. Each run ends with the installation as
// release A or B, never a mix, and says why when it fails; a later run, the fault
// gone, brings it to B.
class TestDiskFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void faultLeavesAOrB_data();
    void faultLeavesAOrB();

private:
    QTemporaryDir m_dir;
    UpdateScenario m_scenario{m_dir.path()};
    std::unique_ptr<NginxServer> m_nginx;
};

namespace {

constexpr int kRunTimeoutMs = 300000;
// Memory-backed on Linux, so another file system than the test's directory.
const QString kOtherFileSystem = QStringLiteral("/dev/shm");

bool onSameFileSystem(const QString &a, const QString &b)
{
    struct stat first;
    struct stat second;
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 && first.st_dev == second.st_dev;
}

} // namespace

void TestDiskFaults::initTestCase()
{
    QVERIFY(m_dir.isValid());
    ::umask(022);
    QVERIFY2(m_scenario.prepare(), qPrintable(m_scenario.error()));
    m_nginx = std::make_unique<NginxServer>(m_scenario.servedDir(), m_dir.filePath("nginx"));
    QVERIFY2(m_nginx->start(), qPrintable(m_nginx->errorText()));
}

void TestDiskFaults::cleanupTestCase()
{
    m_nginx.reset();
}

void TestDiskFaults::faultLeavesAOrB_data()
{
    QTest::addColumn<QString>("fault");
    // Empty: the run ends at B; otherwise a text of the window's details that says why
    // the run failed.
    QTest::addColumn<QString>("reason");

    // The limit on the size of every file the updater writes stands for the free space:
    // below the noise download, the temporary directory is full; above it and below
    // data/big.bin installed (4 MiB), the installation is.
    QTest::newRow("temporary directory full") << "temp full"
                                              << "File too large";
    QTest::newRow("installation directory full") << "install full"
                                                 << "Could not unpack";
    QTest::newRow("installation read-only") << "read-only"
                                            << "unable to create dir";
    QTest::newRow("installed program running while replaced") << "running"
                                                              << "";
    // As with /tmp on tmpfs: files set aside cannot simply be renamed there.
    QTest::newRow("temporary directory on another file system") << "other fs"
                                                                << "";
}

void TestDiskFaults::faultLeavesAOrB()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    const QString runDir = m_dir.filePath("run-" + QString(fault).replace(' ', '-'));
    const QString install = m_scenario.installA(runDir);
    const QStringList before = treeState(install);
    const QStringList expected = m_scenario.expectedB(install);
    UpdaterProcess updater(runDir, m_nginx->url(""));

    QProcess client;
    QTemporaryDir otherFileSystem(kOtherFileSystem + "/vxdiskfaults-XXXXXX");
    if (fault == "temp full") {
        updater.setFileSizeLimit(UpdateScenario::kNoiseSize / 2);
    } else if (fault == "install full") {
        updater.setFileSizeLimit(2 * UpdateScenario::kNoiseSize);
    } else if (fault == "read-only") {
        if (!UpdaterProcess::canMountReadOnly())
            QSKIP("this machine lets no process mount a directory read-only");
        updater.setReadOnlyDir(install);
    } else if (fault == "running") {
        client.start(install + "/vx3client_linux_amd64", {"wait"});
        QVERIFY(client.waitForStarted());
    } else if (fault == "other fs") {
        if (!otherFileSystem.isValid() || onSameFileSystem(otherFileSystem.path(), install))
            QSKIP("no second file system for the temporary directory");
        // The updater's temporary directory, with the marker that switches its log on.
        QVERIFY(QDir(updater.tempDir()).removeRecursively());
        QVERIFY(QFile::link(otherFileSystem.path(), updater.tempDir()));
        QVERIFY(QFile(updater.tempDir() + "/vx3_update_log").open(QIODevice::WriteOnly));
    }
    const UpdaterProcess::Outcome outcome =
        updater.run(install + "/update", UpdateScenario::clientUpdateArgs(), kRunTimeoutMs);
    updater.setFileSizeLimit(0);
    updater.setReadOnlyDir(QString());

    if (fault == "running") {
        // The program ran on, from the file it was started from.
        client.write("\n");
        client.closeWriteChannel();
        QVERIFY(client.waitForFinished(60000));
        QCOMPARE(client.exitCode(), 0);
        QVERIFY2(client.readAllStandardOutput().startsWith("version 1: "), "the old program did not run on");
    }
    if (!reason.isEmpty()) {
        QVERIFY(explained(outcome == UpdaterProcess::Outcome::Cancelled, updater));
        QVERIFY(explained(updater.details().contains(reason), updater, "no " + reason));
        // The session record stays for the next run; nothing else has changed.
        const QStringList afterFault = treeState(install, {"update.ini"});
        QVERIFY(explained(afterFault == before, updater, treeDiff(afterFault, before)));

        QVERIFY(explained(updater.run(install + "/update", UpdateScenario::clientUpdateArgs(),
                                      kRunTimeoutMs) == UpdaterProcess::Outcome::Exited,
                          updater));
    } else {
        QVERIFY(explained(outcome == UpdaterProcess::Outcome::Exited, updater));
    }
    QVERIFY(explained(updater.exitCode() == 0, updater));
    const QStringList after = treeState(install);
    QVERIFY(explained(after == expected, updater, treeDiff(after, expected)));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(updater.tempDir() + "/client-started"), 20000);
}

QTEST_GUILESS_MAIN(TestDiskFaults)
#include "testdiskfaults.moc"
