#include "nginxserver.h"
#include "testcertificates.h"
#include "treestate.h"
#include "updaterprocess.h"
#include "updatescenario.h"

#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>
#include <memory>
#include <sys/stat.h>

// The real updater against nginx serving https:// (the version answer, the update
// files and the banner image) with certificates of an authority made for the test,
// which only the updater under test is told to trust (through SSL_CERT_FILE). A certificate it cannot trust
// ends the run with the reason in the details, with release A left as it was and no request made in plain
// HTTP.
class TestHttps : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void certificateDecides_data();
    void certificateDecides();

private:
    QTemporaryDir m_dir;
    UpdateScenario m_scenario{m_dir.path()};
    TestCertificates m_trusted{m_dir.filePath("trusted")};
    TestCertificates m_unknown{m_dir.filePath("unknown")};
};

namespace {

constexpr int kRunTimeoutMs = 300000;
// Where the updater asks for its banner.
constexpr quint16 kBannerPort = 2009;

} // namespace

void TestHttps::initTestCase()
{
    QVERIFY(m_dir.isValid());
    ::umask(022);
    QVERIFY2(m_scenario.prepare(), qPrintable(m_scenario.error()));
    QVERIFY2(m_trusted.create(), qPrintable(m_trusted.error()));
    QVERIFY2(m_unknown.create(), qPrintable(m_unknown.error()));
    QVERIFY2(m_trusted.issue("server", "IP:127.0.0.1"), qPrintable(m_trusted.error()));
    QVERIFY2(m_trusted.issue("otherhost", "DNS:updates.example.org"), qPrintable(m_trusted.error()));
    QVERIFY2(m_trusted.issue("selfsigned", "IP:127.0.0.1", true), qPrintable(m_trusted.error()));
    QVERIFY2(m_unknown.issue("server", "IP:127.0.0.1"), qPrintable(m_unknown.error()));
}

void TestHttps::certificateDecides_data()
{
    QTest::addColumn<QString>("certificate"); // "trusted/server", ...
    QTest::addColumn<bool>("trustTestAuthority");
    // The version server is asked first, or the version is given.
    QTest::addColumn<bool>("askVersionServer");
    // Empty: the run ends at B; otherwise a text of the window's details or boxes that
    // says why the run failed.
    QTest::addColumn<QString>("reason");

    QTest::newRow("signed by the trusted test authority") << "trusted/server" << true << true << "";
    QTest::newRow("test authority not trusted")
        << "trusted/server" << false << false << "SSL handshake failed: ";
    QTest::newRow("signed by an unknown authority")
        << "unknown/server" << true << false << "SSL handshake failed: ";
    QTest::newRow("for another host")
        << "trusted/otherhost" << true << false
        << "The host name did not match any of the valid hosts for this certificate";
    QTest::newRow("self-signed") << "trusted/selfsigned" << true << false << "SSL handshake failed: ";
    QTest::newRow("version server of an unknown authority")
        << "unknown/server" << true << true << "Failed to query latest client\\nversion from update server.";
}

void TestHttps::certificateDecides()
{
    QFETCH(QString, certificate);
    QFETCH(bool, trustTestAuthority);
    QFETCH(bool, askVersionServer);
    QFETCH(QString, reason);
    const QString runDir = m_dir.filePath("run-" + QString(QTest::currentDataTag()).replace(' ', '-'));
    TestCertificates &issuer = certificate.startsWith("trusted/") ? m_trusted : m_unknown;
    const QString name = certificate.section('/', 1);
    NginxServer nginx(m_scenario.servedDir(), runDir + "/nginx");
    nginx.setCertificate(issuer.certificate(name), issuer.key(name));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorText()));
    QVERIFY(nginx.url("").startsWith("https://"));

    const QString install = m_scenario.installA(runDir);
    const QStringList before = treeState(install);
    const QStringList expected = m_scenario.expectedB(install);
    // The banner answer names an image on the https:// server.
    QUdpSocket bannerServer;
    const bool bannerServed = bannerServer.bind(QHostAddress::LocalHost, kBannerPort);
    QObject::connect(&bannerServer, &QUdpSocket::readyRead, [&] {
        while (bannerServer.hasPendingDatagrams()) {
            const QNetworkDatagram request = bannerServer.receiveDatagram();
            bannerServer.writeDatagram((nginx.url("/banner.png") + "," + nginx.url("/")).toLatin1(),
                                       request.senderAddress(), quint16(request.senderPort()));
        }
    });
    UpdaterProcess updater(runDir, nginx.url(""));
    if (trustTestAuthority)
        updater.setEnvironmentVariable("SSL_CERT_FILE", m_trusted.authority());
    const UpdaterProcess::Outcome outcome = updater.run(
        install + "/update",
        askVersionServer ? UpdateScenario::askingClientUpdateArgs() : UpdateScenario::clientUpdateArgs(),
        kRunTimeoutMs);

    // Every request went to the https:// server; plain HTTP never.
    QVERIFY(explained(!updater.log().contains("QUrl(\"http://"), updater));
    if (reason.isEmpty()) {
        QVERIFY(explained(outcome == UpdaterProcess::Outcome::Exited && updater.exitCode() == 0, updater));
        const QStringList after = treeState(install);
        QVERIFY(explained(after == expected, updater, treeDiff(after, expected)));
        QVERIFY(nginx.requests().contains("GET /vx3-client-2 200"));
        QVERIFY(nginx.requests().contains(
            QString("GET %1 200")
                .arg(QString(UpdateScenario::urlPath("vx3_client_linux_amd64.ini._lzma2_")))));
        if (!bannerServed)
            QSKIP("UDP port 2009 of 127.0.0.1 is taken; the banner image was not asked for");
        QVERIFY(explained(nginx.requests().contains("GET /banner.png 200"), updater));
        return;
    }
    // A failed version check ends the process with an error box, a failed download the
    // run with "Update cancelled".
    QVERIFY(explained(outcome == UpdaterProcess::Outcome::Cancelled ||
                          (outcome == UpdaterProcess::Outcome::Exited && updater.exitCode() != 0),
                      updater));
    const QString told = updater.details() + updater.boxes().join('\n');
    QVERIFY(explained(told.contains(reason), updater, "no " + reason));
    if (!askVersionServer)
        QVERIFY(explained(updater.details().contains("Unable to download vx3_client_linux_amd64.ini._lzma2_"),
                          updater));
    // No request got through the handshake.
    QCOMPARE(nginx.requests(), QStringList());
    const QStringList afterFault = treeState(install, {"update.ini"});
    QVERIFY(explained(afterFault == before, updater, treeDiff(afterFault, before)));
}

QTEST_GUILESS_MAIN(TestHttps)
#include "testhttps.moc"
