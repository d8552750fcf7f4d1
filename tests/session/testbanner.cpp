/*
 * Checks Banner's UDP exchange against a fake server bound to the banner port on 127.0.0.1. The
 * server records each request with its sender's port and replies with whatever expect() last set,
 * or stays silent. Each test resets the expectation, starts a Banner and watches three things: its
 * bannerFound signal, its log lines through TestLog, and the requests the server saw from that
 * Banner's own socket. The cases cover how an answer is split at its comma and cut to 1024 bytes,
 * that only the first reply counts, that an IPv6-only host gets no request, and that a silent
 * server is asked exactly twice.
 */
#include "session/banner.h"
#include "testlog.h"

#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>
#include <memory>

namespace {
// A banner server on 127.0.0.1 that records each request and answers it
// with the configured datagram (or not at all).
class FakeBannerServer : public QObject
{
public:
    // A socket whose bind failed cannot be bound again, so each attempt uses a new one.
    bool listen()
    {
        m_socket.reset(new QUdpSocket);
        if (!m_socket->bind(QHostAddress::LocalHost, Banner::ServerPort))
            return false;
        connect(m_socket.get(), &QUdpSocket::readyRead, this, [this] {
            // One readyRead can stand for several datagrams, so the loop drains every queued one.
            // Each buffer is sized by pendingDatagramSize() before reading, so no datagram is cut
            // short.
            while (m_socket->hasPendingDatagrams()) {
                QByteArray request(int(m_socket->pendingDatagramSize()), '\0');
                QHostAddress sender;
                quint16 port = 0;
                m_socket->readDatagram(request.data(), request.size(), &sender, &port);
                // The sender's port is kept so that requestsFrom() can tell this test's Banner
                // apart from any other client of the port.
                m_requests << qMakePair(port, request);
                if (m_answers)
                    m_socket->writeDatagram(m_answer, sender, port);
            }
        });
        return true;
    }

    void expect(const QByteArray &answer, bool answers)
    {
        m_answer = answer;
        m_answers = answers;
        // m_server lives for the whole test case, so clearing here limits the recorded requests to
        // the test that called expect().
        m_requests.clear();
    }

    // Requests from one client: another process on this machine may talk to the port too.
    QList<QByteArray> requestsFrom(const Banner &banner) const
    {
        // findChild returns the Banner's first QUdpSocket child; its local port is what the filter
        // matches against.
        const quint16 port = banner.findChild<QUdpSocket *>()->localPort();
        QList<QByteArray> result;
        for (const auto &request : m_requests)
            if (request.first == port)
                result << request.second;
        return result;
    }

private:
    std::unique_ptr<QUdpSocket> m_socket;
    QByteArray m_answer;
    bool m_answers = false;
    QList<QPair<quint16, QByteArray>> m_requests;
};
} // namespace

class TestBanner : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The host is set before any Banner exists, so every test sends to the fake server.
        // ipv6OnlyHostGetsNoRequest changes it and sets it back.
        qputenv("VX3_BANNER_HOST", "127.0.0.1");
        TestLog::install();
        // The port is fixed; another run of this test elsewhere on the machine may hold it for a while.
        QTRY_VERIFY2_WITH_TIMEOUT(m_server.listen(), "UDP port 2009 on 127.0.0.1 stays taken", 120000);
    }
    void init() { TestLog::clear(); }

    void interpretsAnswer_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("bannerUrl");
        QTest::addColumn<QString>("clickUrl");

        QTest::newRow("image and link") << QByteArray("http://img.example/b.jpg,https://www.example/x?a=1")
                                        << true << "http://img.example/b.jpg"
                                        << "https://www.example/x?a=1";
        QTest::newRow("two commas") << QByteArray("http://a/b.jpg,http://c,d") << false << QString()
                                    << QString();
        QTest::newRow("no comma") << QByteArray("http://a/b.jpg") << false << QString() << QString();
        QTest::newRow("trailing comma")
            << QByteArray("http://a/b.jpg,") << true << "http://a/b.jpg" << QString();
        QTest::newRow("spaces kept") << QByteArray(" a , b ") << true << " a "
                                     << " b ";

        // Only the first 1024 bytes count: the second comma at byte 1100 is cut away.
        const QByteArray image = "http://img.example/long.jpg";
        // Worked sizes: image is 27 bytes and link is 9 + (1024 - 27 - 1 - 9) = 996 bytes, so
        // image + ',' + link makes 1024. Adding 75 'z', a comma at index 1099 and 400 'y' makes
        // 1500.
        const QByteArray link = "http://l/" + QByteArray(1024 - image.size() - 1 - 9, 'c');
        QByteArray longAnswer = image + ',' + link;
        QCOMPARE(longAnswer.size(), 1024);
        longAnswer += QByteArray(75, 'z') + ',' + QByteArray(1500 - 1024 - 76, 'y');
        QCOMPARE(longAnswer.size(), 1500);
        QTest::newRow("1500 bytes") << longAnswer << true << QString::fromLatin1(image)
                                    << QString::fromLatin1(link);
    }

    void interpretsAnswer()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, accepted);
        QFETCH(QString, bannerUrl);
        QFETCH(QString, clickUrl);

        m_server.expect(answer, true);
        Banner banner(nullptr);
        QSignalSpy found(&banner, &Banner::bannerFound);
        banner.run();

        if (accepted) {
            QTRY_COMPARE(found.count(), 1);
            QCOMPARE(found.at(0).at(0).toString(), bannerUrl);
            QCOMPARE(found.at(0).at(1).toString(), clickUrl);
        } else {
            QTRY_COMPARE(TestLog::countStartingWith(QStringLiteral("invalid response:")), 1);
            QCOMPARE(found.count(), 0);
        }
        // Whatever the answer, the Banner sent exactly one request with this two-byte payload.
        QCOMPARE(m_server.requestsFrom(banner), QList<QByteArray>{QByteArray("\x01\x01", 2)});
        QCOMPARE(TestLog::countStartingWith(QStringLiteral("get banner from server timed out")), 0);
    }

    void laterDatagramsAreIgnored()
    {
        m_server.expect("http://a/b.jpg,http://c", true);
        Banner banner(nullptr);
        QSignalSpy found(&banner, &Banner::bannerFound);
        banner.run();
        QTRY_COMPARE(found.count(), 1);

        QUdpSocket other;
        const quint16 port = banner.findChild<QUdpSocket *>()->localPort();
        // 23 is the length of the datagram text, so each write has to go out whole to the Banner's
        // port.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(other.writeDatagram("http://x/y.jpg,http://z", QHostAddress::LocalHost, port), 23);
        QTest::qWait(300);
        QCOMPARE(found.count(), 1);
        // A single reply log line shows that the three later datagrams were not handled as
        // replies.
        QCOMPARE(TestLog::countStartingWith(QStringLiteral("Reply from banner server:")), 1);
    }

    void ipv6OnlyHostGetsNoRequest()
    {
        qputenv("VX3_BANNER_HOST", "::1");
        m_server.expect("a,b", true);
        Banner banner(nullptr);
        QSignalSpy found(&banner, &Banner::bannerFound);
        banner.run();
        // The lookup of ::1 itself succeeds. The wait after it gives a request time to show up if
        // one were sent.
        QTRY_COMPARE(TestLog::countStartingWith(QStringLiteral("Banner server lookup resolved, error = 0")),
                     1);
        QTest::qWait(200);
        QCOMPARE(TestLog::countStartingWith(QStringLiteral("Sending banner request")), 0);
        QVERIFY(m_server.requestsFrom(banner).isEmpty());
        QCOMPARE(found.count(), 0);
        qputenv("VX3_BANNER_HOST", "127.0.0.1");
    }

    void unansweredRequestIsRepeatedOnce()
    {
        m_server.expect(QByteArray(), false);
        Banner banner(nullptr);
        QSignalSpy found(&banner, &Banner::bannerFound);
        banner.run();

        const QString timedOut = QStringLiteral("get banner from server timed out");
        // The first request and its one repeat each time out, so the count reaches 2 within 20 s.
        QTRY_COMPARE_WITH_TIMEOUT(TestLog::countStartingWith(timedOut), 2, 20000);
        QCOMPARE(m_server.requestsFrom(banner).size(), 2);
        // Long enough for a third timeout to show if the timer kept running.
        QTest::qWait(Banner::ReplyTimeoutMs + 1000);
        QCOMPARE(TestLog::countStartingWith(timedOut), 2);
        QCOMPARE(m_server.requestsFrom(banner).size(), 2);
        QCOMPARE(found.count(), 0);
    }

private:
    FakeBannerServer m_server;
};

QTEST_GUILESS_MAIN(TestBanner)
#include "testbanner.moc"
