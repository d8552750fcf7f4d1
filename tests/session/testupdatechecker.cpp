/*
 * Tests UpdateChecker against a local HTTP server answering at the path that VX3_VERSION_URL
 * points to. Each case serves a serialized protobuf Versions message, or a broken or missing one.
 * The checker is created on the heap and asked once. It has to emit update_available exactly once,
 * carrying the channel map it read, or an empty map for any failure, and then be destroyed.
 * Further tests cover the checker's timeout, deleting a checker while its request is still open,
 * and getChannelVersion picking the entry for a channel.
 */
#include "UpdateMessage.pb.h"
#include "session/updatechecker.h"
#include "shell/configuration.h"
#include "testhttpserver.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {

struct ChannelEntry
{
    std::string name;
    int number;
    std::string text;
};

// A serialized Versions answer; withLicence false leaves out the required licence id.
QByteArray versionsAnswer(const std::vector<ChannelEntry> &channels, bool withLicence = true)
{
    com::voxtrelle::update::Versions versions;
    if (withLicence)
        versions.set_licenseagreementid(3);
    for (const auto &c : channels) {
        auto *channel = versions.add_channels();
        channel->set_name(c.name);
        channel->set_version_number(c.number);
        channel->set_version_string(c.text);
    }
    // Partial serialization skips protobuf's check for required fields, so the answer without the
    // licence id can still be built.
    return QByteArray::fromStdString(versions.SerializePartialAsString());
}

UpdateVersions hash(const QList<QStringList> &entries)
{
    UpdateVersions versions;
    // Each entry gives a channel name, its version number as text and its version string.
    for (const QStringList &e : entries)
        versions.insert(e[0], qMakePair(e[1], e[2]));
    return versions;
}

} // namespace

// Lets Response serve as a column of test data.
Q_DECLARE_METATYPE(TestHttpServer::Response)

class TestUpdateChecker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void deliversServerAnswer_data();
    void deliversServerAnswer();
    void givesUpWhenServerNeverAnswers();
    void destroyingPendingCheckerEndsRequest();
    void picksChannelEntry_data();
    void picksChannelEntry();

private:
    TestHttpServer m_server;
};

void TestUpdateChecker::initTestCase()
{
    // Registered so that QSignalSpy can hold the UpdateVersions argument of update_available.
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    QVERIFY(m_server.listen());
    qputenv("VX3_VERSION_URL", m_server.url("/vx3-client-2").toEncoded());
}

void TestUpdateChecker::deliversServerAnswer_data()
{
    QTest::addColumn<TestHttpServer::Response>("response");
    QTest::addColumn<UpdateVersions>("expected");

    using R = TestHttpServer::Response;
    QTest::newRow("stable and beta") << R::ok(versionsAnswer(
                                            {{"stable", 5, "3.0.5"}, {"beta", 6, "3.0.6-beta"}}))
                                     << hash({{"stable", "5", "3.0.5"}, {"beta", "6", "3.0.6-beta"}});
    // With a duplicate channel name the first entry is kept: version 5, not 7.
    QTest::newRow("first of duplicate channels wins")
        << R::ok(versionsAnswer({{"stable", 5, "3.0.5"}, {"stable", 7, "3.0.7"}}))
        << hash({{"stable", "5", "3.0.5"}});
    QTest::newRow("utf-8 texts") << R::ok(versionsAnswer({{"alpha", 12, "3.1 \xc3\xa4lpha"}}))
                                 << hash({{"alpha", "12", QString::fromUtf8("3.1 \xc3\xa4lpha")}});
    QTest::newRow("no channels") << R::ok(versionsAnswer({})) << UpdateVersions();
    QTest::newRow("missing licence id")
        << R::ok(versionsAnswer({{"stable", 5, "3.0.5"}}, false)) << UpdateVersions();
    // A 404 gives an empty map even though its body is a valid answer.
    QTest::newRow("not found") << R::withStatus(404, versionsAnswer({{"stable", 5, "3.0.5"}}))
                               << UpdateVersions();
    QTest::newRow("server error") << R::withStatus(500) << UpdateVersions();
    QTest::newRow("empty body") << R::ok(QByteArray()) << UpdateVersions();
    QTest::newRow("unreadable body") << R::ok("<html>maintenance</html>") << UpdateVersions();
    R cut = R::ok(versionsAnswer({{"stable", 5, "3.0.5"}, {"beta", 6, "3.0.6-beta"}}));
    cut.fault = R::Fault::CloseAfter;
    // The connection closes three bytes short of the end of the body.
    cut.faultOffset = cut.body.size() - 3;
    QTest::newRow("cut mid-body") << cut << UpdateVersions();
    R noLength = R::ok(versionsAnswer({{"beta", 6, "3.0.6-beta"}}));
    // Without a Content-Length header, the answer is still expected to parse.
    noLength.sendContentLength = false;
    QTest::newRow("no content length") << noLength << hash({{"beta", "6", "3.0.6-beta"}});
    // A valid message padded with an unknown field far beyond any real answer.
    QByteArray huge = versionsAnswer({{"stable", 5, "3.0.5"}});
    // After a field header, the padding adds 0x140000 bytes, that is 1310720.
    huge += QByteArray("\x1a\x80\x80\x50", 4) + QByteArray(0x140000, 'x');
    QTest::newRow("over-long answer") << R::ok(huge) << UpdateVersions();
}

void TestUpdateChecker::deliversServerAnswer()
{
    QFETCH(TestHttpServer::Response, response);
    QFETCH(UpdateVersions, expected);
    m_server.setResponse("/vx3-client-2", response);
    const int before = m_server.requestCount("/vx3-client-2");

    // The QPointer turns null once the checker is destroyed after answering, which the end of the
    // test waits for.
    QPointer<UpdateChecker> checker = new UpdateChecker(nullptr);
    QSignalSpy answer(checker.data(), &UpdateChecker::update_available);
    checker->checkForUpdate();
    QVERIFY(answer.wait(20000));
    QCOMPARE(answer.count(), 1);
    QCOMPARE(answer.at(0).at(0).value<UpdateVersions>(), expected);
    // Qt may resend a request whose connection broke, so at least one.
    QVERIFY(m_server.requestCount("/vx3-client-2") > before);
    QCOMPARE(m_server.requests().last().method, QByteArray("GET"));
    // One answer per check, then the checker is gone.
    QTRY_VERIFY(checker.isNull());
}

void TestUpdateChecker::givesUpWhenServerNeverAnswers()
{
    TestHttpServer::Response stall;
    stall.fault = TestHttpServer::Response::Fault::Stall;
    m_server.setResponse("/vx3-client-2", stall);

    QPointer<UpdateChecker> checker = new UpdateChecker(nullptr);
    // A 300 ms timeout against a stalled response forces the timeout path.
    checker->setTimeout(300);
    QSignalSpy answer(checker.data(), &UpdateChecker::update_available);
    checker->checkForUpdate();
    QVERIFY(answer.wait(20000));
    // A timeout yields the same empty map as any other failure.
    QCOMPARE(answer.at(0).at(0).value<UpdateVersions>(), UpdateVersions());
    QTRY_VERIFY(checker.isNull());
}

void TestUpdateChecker::destroyingPendingCheckerEndsRequest()
{
    TestHttpServer::Response stall;
    stall.fault = TestHttpServer::Response::Fault::Stall;
    m_server.setResponse("/vx3-client-2", stall);
    const int before = m_server.requestCount("/vx3-client-2");

    auto *checker = new UpdateChecker(nullptr);
    checker->checkForUpdate();
    // Waits until the request has reached the server and holds an open connection before the
    // checker is deleted.
    QTRY_COMPARE(m_server.requestCount("/vx3-client-2"), before + 1);
    QTRY_COMPARE(m_server.openConnections(), 1);
    // The request thread must end with its checker, not linger on the stalled connection.
    delete checker;
    QTRY_COMPARE(m_server.openConnections(), 0);
}

void TestUpdateChecker::picksChannelEntry_data()
{
    QTest::addColumn<UpdateVersions>("versions");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("text");

    const UpdateVersions all =
        hash({{"stable", "5", "3.0.5"}, {"beta", "6", "3.0.6-beta"}, {"alpha", "8", "a8"}});
    QTest::newRow("stable") << all << int(CHANNEL_STABLE) << "5"
                            << "3.0.5";
    QTest::newRow("beta") << all << int(CHANNEL_BETA) << "6"
                          << "3.0.6-beta";
    QTest::newRow("alpha") << all << int(CHANNEL_ALPHA) << "8"
                           << "a8";
    // A channel missing from the map yields two empty strings.
    QTest::newRow("channel missing") << hash({{"stable", "5", "3.0.5"}}) << int(CHANNEL_BETA) << QString()
                                     << QString();
}

void TestUpdateChecker::picksChannelEntry()
{
    QFETCH(UpdateVersions, versions);
    QFETCH(int, channel);
    QFETCH(QString, number);
    QFETCH(QString, text);
    // The int column is cast back to the UpdateChannel enum.
    const QPair<QString, QString> entry = getChannelVersion(versions, UpdateChannel(channel));
    QCOMPARE(entry.first, number);
    QCOMPARE(entry.second, text);
}

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "testupdatechecker.moc"
