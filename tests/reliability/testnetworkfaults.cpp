#include "faultproxy.h"
#include "nginxserver.h"
#include "treestate.h"
#include "updaterprocess.h"
#include "updatescenario.h"

#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/stat.h>

Q_DECLARE_METATYPE(FaultProxy::Fault)

// The real updater against nginx with a proxy in front that spoils the answers for one
// file, or for the version server's answer: whatever the network does, the run ends,
// the installation is still release A when it fails, and a later run with a good
// server brings it to B.
class TestNetworkFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void faultEndsRunAndLaterRunSucceeds_data();
    void faultEndsRunAndLaterRunSucceeds();
    void versionServerFaultEndsRun_data();
    void versionServerFaultEndsRun();

private:
    QTemporaryDir m_dir;
    UpdateScenario m_scenario{m_dir.path()};
    std::unique_ptr<NginxServer> m_nginx;
    std::unique_ptr<FaultProxy> m_proxy;
};

namespace {

using Fault = FaultProxy::Fault;

// A file B changes, which travels whole, and the product ini every run reads first.
const QString kChangedFile = QStringLiteral("files/docs/changes.txt._lzma2_");
const QString kProductIni = QStringLiteral("vx3_client_linux_amd64.ini._lzma2_");
// Every download makes five attempts before the run gives up.
constexpr int kAttempts = 5;
// Generous: a stalled attempt ends after about 15 s without data, five of them in a row.
constexpr int kRunTimeoutMs = 600000;

} // namespace

void TestNetworkFaults::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The modes the updater gives new files follow from it.
    ::umask(022);
    QVERIFY2(m_scenario.prepare(), qPrintable(m_scenario.error()));
    m_nginx = std::make_unique<NginxServer>(m_scenario.servedDir(), m_dir.filePath("nginx"));
    QVERIFY2(m_nginx->start(), qPrintable(m_nginx->errorText()));
    m_proxy = std::make_unique<FaultProxy>(m_nginx->port());
    QVERIFY(m_proxy->listen());
}

void TestNetworkFaults::cleanupTestCase()
{
    m_proxy.reset();
    m_nginx.reset();
}

void TestNetworkFaults::faultEndsRunAndLaterRunSucceeds_data()
{
    QTest::addColumn<QString>("remotePath");
    QTest::addColumn<Fault>("fault");
    // Empty: the run copes and ends at B; otherwise the text of the window's details that
    // shows how an attempt failed, once per attempt.
    QTest::addColumn<QString>("evidence");

    QTest::newRow("connection closed mid-file") << kChangedFile << Fault::DropMidFile << "Connection closed";
    QTest::newRow("connection reset mid-file") << kChangedFile << Fault::ResetMidFile << "Connection closed";
    QTest::newRow("a byte a second") << kChangedFile << Fault::ByteASecond << "timed out";
    QTest::newRow("500") << kChangedFile << Fault::Status500 << "returned 500";
    QTest::newRow("500 for the product ini") << kProductIni << Fault::Status500 << "returned 500";
    QTest::newRow("redirect loop") << kChangedFile << Fault::RedirectLoop << "returned 302";
    QTest::newRow("more bytes than the length announced") << kChangedFile << Fault::BeyondLength << "";
    QTest::newRow("more bytes than the release lists")
        << kChangedFile << Fault::Oversized << "sent more than the expected";
    QTest::newRow("no answer") << kChangedFile << Fault::NoAnswer << "timed out";
    QTest::newRow("silent mid-file") << kChangedFile << Fault::SilentMidFile << "timed out";
}

void TestNetworkFaults::faultEndsRunAndLaterRunSucceeds()
{
    QFETCH(QString, remotePath);
    QFETCH(Fault, fault);
    QFETCH(QString, evidence);
    const QString runDir =
        m_dir.filePath(QString("run-%1").arg(int(fault)) + (remotePath == kProductIni ? "-ini" : ""));
    const QString install = m_scenario.installA(runDir);
    const QStringList before = treeState(install);
    const QStringList expected = m_scenario.expectedB(install);
    const QByteArray faultPath = UpdateScenario::urlPath(remotePath);
    UpdaterProcess updater(runDir, m_proxy->url(""));

    const int requestsBefore = m_proxy->requestCount(faultPath);
    m_proxy->setFault(faultPath, fault);
    const UpdaterProcess::Outcome outcome =
        updater.run(install + "/update", UpdateScenario::clientUpdateArgs(), kRunTimeoutMs);
    m_proxy->setFault(faultPath, Fault::None);
    if (!evidence.isEmpty()) {
        QVERIFY(explained(outcome == UpdaterProcess::Outcome::Cancelled, updater));
        // What the user reads behind the box: how the attempts failed, and which file.
        QVERIFY(explained(updater.details().contains(evidence), updater, "no " + evidence));
        QVERIFY(explained(updater.details().contains("Unable to download " + remotePath), updater));
        // The updater's own count of attempts is its log's requests; the access manager may
        // send a request again on its own, so the server's count can be higher.
        const int attempts = updater.log().count("Requesting download of QUrl(\"" + m_proxy->url("") +
                                                 QString::fromUtf8(faultPath) + "\")");
        QVERIFY(explained(attempts == kAttempts, updater, QString("%1 attempts").arg(attempts)));
        QVERIFY(m_proxy->requestCount(faultPath) - requestsBefore >= kAttempts);
        // One line per failed attempt. The reply's own texts do not name the file, and on a
        // busy machine another download may lose a connection too and try again.
        const int failures = updater.details().count(evidence);
        QVERIFY(explained(failures >= kAttempts, updater, QString("%1 failures").arg(failures)));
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

void TestNetworkFaults::versionServerFaultEndsRun_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("fails");
    QTest::newRow("no answer") << Fault::NoAnswer << true;
    // The answer is a few bytes: it arrives within the check's time limit.
    QTest::newRow("a byte a second") << Fault::ByteASecond << false;
    QTest::newRow("500") << Fault::Status500 << true;
    QTest::newRow("connection closed mid-answer") << Fault::DropMidFile << true;
}

void TestNetworkFaults::versionServerFaultEndsRun()
{
    QFETCH(Fault, fault);
    QFETCH(bool, fails);
    const QString runDir = m_dir.filePath(QString("version-%1").arg(int(fault)));
    const QString install = m_scenario.installA(runDir);
    const QStringList before = treeState(install);
    const QStringList expected = m_scenario.expectedB(install);
    const QByteArray faultPath = "/vx3-client-2";
    UpdaterProcess updater(runDir, m_proxy->url(""));

    // Without a version on the command line, the version server is asked first.
    m_proxy->setFault(faultPath, fault);
    const UpdaterProcess::Outcome outcome =
        updater.run(install + "/update", UpdateScenario::askingClientUpdateArgs(), kRunTimeoutMs);
    m_proxy->setFault(faultPath, Fault::None);
    if (fails) {
        QVERIFY(explained(outcome == UpdaterProcess::Outcome::Exited && updater.exitCode() != 0, updater));
        QVERIFY(explained(updater.boxes().join('\n').contains("Failed to query latest client"), updater));
        const QStringList afterFault = treeState(install, {"update.ini"});
        QVERIFY(explained(afterFault == before, updater, treeDiff(afterFault, before)));

        QVERIFY(explained(updater.run(install + "/update", UpdateScenario::askingClientUpdateArgs(),
                                      kRunTimeoutMs) == UpdaterProcess::Outcome::Exited,
                          updater));
    } else {
        QVERIFY(explained(outcome == UpdaterProcess::Outcome::Exited, updater));
    }
    QVERIFY(explained(updater.exitCode() == 0, updater));
    const QStringList after = treeState(install);
    QVERIFY(explained(after == expected, updater, treeDiff(after, expected)));
}

QTEST_GUILESS_MAIN(TestNetworkFaults)
#include "testnetworkfaults.moc"
