/*
 * Tests SingleInstanceChecker through its static helpers and one live instance. serverName is
 * derived from an executable path and a home directory: the path's letter case is ignored, the
 * home's case is kept, and slashes and colons are dropped before the CRC-16. A checker created in
 * the test listens under the default serverName() and turns text sent to it into one
 * otherInstanceActivate signal. notifyRunningInstance fails whenever no checker is alive,
 * including after one has been destroyed.
 */
#include "shell/singleinstancechecker.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QtTest>

class TestSingleInstanceChecker : public QObject
{
    Q_OBJECT
private slots:
    void serverNameDependsOnPathAndHome_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("otherPath");
        QTest::addColumn<QString>("otherHome");
        QTest::addColumn<bool>("same");

        QTest::newRow("other copy") << "/opt/vx/update"
                                    << "/home/ann"
                                    << "/opt/vx2/update"
                                    << "/home/ann" << false;
        QTest::newRow("other user") << "/opt/vx/update"
                                    << "/home/ann"
                                    << "/opt/vx/update"
                                    << "/home/bob" << false;
        // Only the letter case differs, in the path, and the names must match.
        QTest::newRow("path case ignored") << "/opt/VX/Update"
                                           << "/home/ann"
                                           << "/opt/vx/update"
                                           << "/home/ann" << true;
        // The same difference in the home directory must give different names.
        QTest::newRow("home case kept") << "/opt/vx/update"
                                        << "/home/Ann"
                                        << "/opt/vx/update"
                                        << "/home/ann" << false;
    }
    void serverNameDependsOnPathAndHome()
    {
        QFETCH(QString, path);
        QFETCH(QString, home);
        QFETCH(QString, otherPath);
        QFETCH(QString, otherHome);
        QFETCH(bool, same);
        QCOMPARE(SingleInstanceChecker::serverName(path, home) ==
                     SingleInstanceChecker::serverName(otherPath, otherHome),
                 same);
    }

    void serverNameIsCrc16OfKeyWithoutSeparators()
    {
        // Key "/1234" + "/56789" loses its slashes: "123456789", whose CRC-16 (ISO 3309) is 0x906E.
        QCOMPARE(SingleInstanceChecker::serverName(QStringLiteral("/1234"), QStringLiteral("/56789")),
                 QStringLiteral("VX3ClientUpdate906e"));
        // Colons are dropped just as slashes are, so "12:34" with "5:6789" also comes down to
        // "123456789" and gives the same name.
        QCOMPARE(SingleInstanceChecker::serverName(QStringLiteral("/12:34"), QStringLiteral("/5:6789")),
                 QStringLiteral("VX3ClientUpdate906e"));
    }

    // No checker exists in this process at this point, so the connect fails and false comes back.
    void nobodyListening() { QVERIFY(!SingleInstanceChecker::notifyRunningInstance(QStringLiteral("#"))); }

    void runningInstanceReceivesText_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("received");
        QTest::newRow("raise") << QByteArray("#") << "#";
        QTest::newRow("other text") << QByteArray("hello") << "hello";
        // Everything from the first NUL on is dropped before the signal is emitted.
        QTest::newRow("cut at NUL") << QByteArray("#\0tail", 6) << "#";
    }
    void runningInstanceReceivesText()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QString, received);
        // A null parent still gives a listening checker, which lives until the end of this
        // function.
        SingleInstanceChecker checker(nullptr);
        QSignalSpy spy(&checker, &SingleInstanceChecker::otherInstanceActivate);
        // notifyRunningInstance takes a QString, so a payload with a NUL in it goes over a raw
        // QLocalSocket to the default name instead.
        if (sent.contains('\0')) {
            QLocalSocket socket;
            socket.connectToServer(SingleInstanceChecker::serverName());
            QVERIFY(socket.waitForConnected(1000));
            socket.write(sent);
            QVERIFY(socket.waitForBytesWritten(1000));
        } else {
            QVERIFY(SingleInstanceChecker::notifyRunningInstance(QString::fromLatin1(sent)));
        }
        // QTRY_COMPARE runs the event loop, which the checker needs in order to accept the
        // connection and read the text.
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), received);
    }

    void serverStopsWithItsOwner()
    {
        {
            // The checker is destroyed at the end of this inner scope, and its server has to stop
            // listening along with it.
            SingleInstanceChecker checker(nullptr);
        }
        QVERIFY(!SingleInstanceChecker::notifyRunningInstance(QStringLiteral("#")));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstanceChecker)
#include "testsingleinstancechecker.moc"
