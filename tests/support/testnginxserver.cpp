/*
 * Tests the nginx fixture. One test writes a file, then overwrites it, then removes it, and checks
 * each GET answer and the access log. The other stops the server and checks that its port no
 * longer accepts connections. get() sends each request through its own network manager and waits
 * with the event loop running.
 */
#include "nginxserver.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

// The nginx fixture serves its directory as it is at each request and stops for good.
class TestNginxServer : public QObject
{
    Q_OBJECT
private slots:
    void servesTheDirectoryAsItIsNow();
    void stopFreesThePort();

private:
    // Status and body of a GET.
    QPair<int, QByteArray> get(const QString &url);
};

QPair<int, QByteArray> TestNginxServer::get(const QString &url)
{
    QNetworkAccessManager manager;
    // Keeps any proxy configured in the environment from taking requests meant for 127.0.0.1.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(url)));
    // qWaitFor runs the event loop until the reply finishes; after 10 seconds it gives up and
    // get() returns status -1 with an empty body.
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000))
        return {-1, {}};
    const QPair<int, QByteArray> result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                                        reply->readAll()};
    delete reply;
    return result;
}

void TestNginxServer::servesTheDirectoryAsItIsNow()
{
    QTemporaryDir dir;
    const QString root = dir.filePath("root");
    QVERIFY(QDir().mkpath(root + "/7/files"));
    QFile file(root + "/7/files/a.bin");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(100000, 'x'));
    file.close();

    NginxServer nginx(root, dir.filePath("nginx"));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorText()));
    QCOMPARE(get(nginx.url("/7/files/a.bin")), qMakePair(200, QByteArray(100000, 'x')));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("changed");
    file.close();
    QCOMPARE(get(nginx.url("/7/files/a.bin")), qMakePair(200, QByteArray("changed")));
    QVERIFY(file.remove());
    QCOMPARE(get(nginx.url("/7/files/a.bin")).first, 404);
    // Three requests give three log lines in order, without the probe requests made during
    // start().
    QCOMPARE(nginx.requests(),
             QStringList({"GET /7/files/a.bin 200", "GET /7/files/a.bin 200", "GET /7/files/a.bin 404"}));
}

void TestNginxServer::stopFreesThePort()
{
    QTemporaryDir dir;
    NginxServer nginx(dir.path(), dir.filePath("nginx"));
    QVERIFY2(nginx.start(), qPrintable(nginx.errorText()));
    nginx.stop();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, nginx.port());
    // A refused connection and a timed-out one both show that nginx no longer listens.
    QVERIFY(!socket.waitForConnected(1000));
}

QTEST_GUILESS_MAIN(TestNginxServer)
#include "testnginxserver.moc"
