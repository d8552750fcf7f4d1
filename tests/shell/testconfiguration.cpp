/*
 * Tests Configuration's command-line parsing, its channel lookup in update.ini files, its handling
 * of the version server's answer, its proxy and stream settings, and its choice of session
 * directories. A local TestHttpServer serves a serialized Versions message at a fixed path, and
 * initTestCase points the version URL environment variable at it. Each test builds a fresh
 * Configuration, gives it a factory that makes an UpdateChecker, and watches its fatalError, ready
 * and versionCheckFailed signals through QSignalSpy. init gives every test row its own temporary
 * config directory and resets the default three-channel answer, while cleanup removes the ini
 * beside the binary and TMPDIR so that rows stay independent.
 */
#include "UpdateMessage.pb.h"
#include "session/updatechecker.h"
#include "shell/configuration.h"
#include "testhttpserver.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/stat.h>

namespace {

// Path on the local server where the version answer lives; the same path is used both to set
// responses and to count requests.
const QByteArray VersionPath = "/vx3-client-2";

// Each (name, number) pair becomes a channel whose version string is "3.0.<number>-<name>", so
// {"beta", 6} yields "3.0.6-beta", the text the tests compare with newVersionString.
QByteArray versionsAnswer(const QList<QPair<QByteArray, int>> &channels)
{
    com::voxtrelle::update::Versions versions;
    versions.set_licenseagreementid(1);
    for (const auto &c : channels) {
        auto *channel = versions.add_channels();
        channel->set_name(c.first.toStdString());
        channel->set_version_number(c.second);
        channel->set_version_string("3.0." + std::to_string(c.second) + "-" + c.first.toStdString());
    }
    return QByteArray::fromStdString(versions.SerializeAsString());
}

// "key=value;key=value" into group `group` of an ini file; nothing for an empty text.
void writeIni(const QString &path, const QString &group, const QString &entries)
{
    // An empty text creates no file at all, which the data rows use to mean "no update.ini".
    if (entries.isEmpty())
        return;
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(group);
    for (const QString &entry : entries.split(';')) {
        const int eq = entry.indexOf('=');
        settings.setValue(entry.left(eq), entry.mid(eq + 1));
    }
    settings.endGroup();
}

// The ini beside the test executable, read as the install-side file (see the "beside the updater"
// and proxy rows).
QString installIniPath()
{
    return QCoreApplication::applicationDirPath() + "/update.ini";
}

// Handed to setVersionCheckFactory; the checker is parented to its argument, which lets
// parsesCommandLine count it with findChildren.
VersionCheck *serverCheck(QObject *parent)
{
    return new UpdateChecker(parent);
}

} // namespace

class TestConfiguration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void parsesCommandLine_data();
    void parsesCommandLine();
    void findsChannel_data();
    void findsChannel();
    void handlesServerAnswer_data();
    void handlesServerAnswer();
    void unreachableServerFailsTheCheck();
    void readsProxyAndStreams_data();
    void readsProxyAndStreams();
    void createsFreshTempDir_data();
    void createsFreshTempDir();
    void keepsGivenSessionDirs();
    void reportsWhenNoTempDirCanBeMade();

private:
    // Started once for the whole run; init resets its answer at VersionPath before each row.
    TestHttpServer m_server;
    // Recreated for every row, so the config and tmp directories start empty; resetting it in
    // cleanup deletes them.
    std::unique_ptr<QTemporaryDir> m_temp;
    QString m_configDir;
};

void TestConfiguration::initTestCase()
{
    // Registered so that signals carrying UpdateVersions can be queued and recorded.
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    QLoggingCategory::setFilterRules("*.debug=false");
    QVERIFY(m_server.listen());
    // Set once, because every Configuration in this binary takes the version URL from the
    // environment.
    qputenv("VX3_VERSION_URL", m_server.url(VersionPath).toEncoded());
}

void TestConfiguration::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    m_configDir = m_temp->filePath("config");
    QVERIFY(QDir().mkdir(m_configDir));
    // findsChannel's slashed row swaps in the form with a trailing '/' to check that both forms
    // are accepted.
    qputenv("VX3_CONFIG_DIR", m_configDir.toUtf8()); // no trailing "/"
    // findsChannel expects this base back as s_updateImagesUrl with a trailing '/' added.
    qputenv("VX3_UPDATE_IMAGES_URL", "http://127.0.0.1:9/images");
    // With this answer, stable resolves to 5, beta to 6 and alpha to 8, the numbers the
    // parsesCommandLine rows expect.
    m_server.setResponse(VersionPath, TestHttpServer::Response::ok(
                                          versionsAnswer({{"stable", 5}, {"beta", 6}, {"alpha", 8}})));
    // Clears any install-side ini left behind by an earlier run.
    QFile::remove(installIniPath());
}

void TestConfiguration::cleanup()
{
    QFile::remove(installIniPath());
    // Several tests point TMPDIR at their own directories; unsetting it keeps later tests on the
    // default.
    qunsetenv("TMPDIR");
    m_temp.reset();
}

void TestConfiguration::parsesCommandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("channelIni"); // group Channel of the channel file
    QTest::addColumn<QString>("fatal");      // empty: accepted
    QTest::addColumn<bool>("clientUpdate");
    QTest::addColumn<QString>("clientType");
    QTest::addColumn<bool>("asksServer");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("versionString");

    const QString client = "client_linux_amd64";
    const QString updater = "update_linux_amd64";
    // Without arguments the type is the updater's and the version comes from the stable entry: 5,
    // "3.0.5-stable".
    QTest::newRow("no arguments") << QStringList() << ""
                                  << "" << false << updater << true << 5 << "3.0.5-stable";
    // "#" in the display-string slot leaves newVersionString empty.
    QTest::newRow("client update with target, no display string")
        << QStringList{"--clientupdate", client, "1234", "#"} << ""
        << "" << true << client << false << 1234 << "";
    QTest::newRow("client update with display string")
        << QStringList{"--clientupdate", client, "1234", "3.0.1234"} << ""
        << "" << true << client << false << 1234 << "3.0.1234";
    // "--nouser" takes the same three words as the flag but leaves isClientUpdate false; a fifth
    // word is ignored.
    QTest::newRow("arguments after the display string ignored")
        << QStringList{"--nouser", "mytype", "77", "v77", "extra"} << ""
        << "" << false << "mytype" << false << 77 << "v77";
    // The flag alone switches the type to the client but still asks the server.
    QTest::newRow("client update alone") << QStringList{"--clientupdate"} << ""
                                         << "" << true << client << true << 5 << "3.0.5-stable";
    // A type with no version word is ignored as a whole, so the updater type stays.
    QTest::newRow("nouser with one more word ignored")
        << QStringList{"--nouser", "client_linux_amd64"} << ""
        << "" << false << updater << true << 5 << "3.0.5-stable";
    // Version 0 means "no target", so the server is asked, just as when the version is missing.
    QTest::newRow("flag form version 0 asks the server")
        << QStringList{"--clientupdate", client, "0"} << ""
        << "" << true << client << true << 5 << "3.0.5-stable";
    // A rejected version still leaves the flag and type set, as the assertions before the early
    // return check.
    QTest::newRow("flag form negative version")
        << QStringList{"--clientupdate", client, "-3"} << ""
        << "Invalid version nr (-3)" << true << client << false << 0 << "";
    QTest::newRow("plain form negative version")
        << QStringList{client, "-5"} << ""
        << "Invalid version nr (-5)" << false << client << false << 0 << "";
    QTest::newRow("plain form") << QStringList{client, "77"} << ""
                                << "" << false << client << false << 77 << "";
    QTest::newRow("plain form version 0 asks the server")
        << QStringList{client, "0"} << ""
        << "" << false << client << true << 5 << "3.0.5-stable";
    // Without a flag only the two-word form is read; three plain words are ignored.
    QTest::newRow("plain form, three words ignored") << QStringList{"a", "b", "7"} << ""
                                                     << "" << false << updater << true << 5 << "3.0.5-stable";
    // "--ClientUpdate" is not the flag, so the three words are ignored like any other plain list.
    QTest::newRow("flag compared case-sensitively") << QStringList{"--ClientUpdate", client, "7"} << ""
                                                    << "" << false << updater << true << 5 << "3.0.5-stable";
    QTest::newRow("plain form invalid version")
        << QStringList{client, "abc"} << ""
        << "Invalid version nr (abc)" << false << client << false << 0 << "";
    QTest::newRow("flag form invalid version")
        << QStringList{"--clientupdate", client, "12x"} << ""
        << "Invalid version nr (12x)" << true << client << false << 0 << "";
    // A positive alphaRevno in the channel file replaces the command-line version, and no request
    // is made.
    QTest::newRow("alpha revision beats the command line")
        << QStringList{"--clientupdate", client, "1234"} << "alpha=http://127.0.0.1:9/alpha;alphaRevno=987"
        << "" << true << client << false << 987 << "";
    // The revision also wins over a version that would otherwise be fatal.
    QTest::newRow("alpha revision beats an invalid version")
        << QStringList{client, "abc"} << "alpha=http://127.0.0.1:9/alpha;alphaRevno=987"
        << "" << false << client << false << 987 << "";
    // A negative revision is not used; the alpha entry of the answer supplies 8.
    QTest::newRow("alpha with a negative revision asks the server")
        << QStringList{"--clientupdate"} << "alpha=http://127.0.0.1:9/alpha;alphaRevno=-2"
        << "" << true << client << true << 8 << "3.0.8-alpha";
    QTest::newRow("alpha without revision asks the server")
        << QStringList{"--clientupdate"} << "alpha=http://127.0.0.1:9/alpha"
        << "" << true << client << true << 8 << "3.0.8-alpha";
    QTest::newRow("beta channel asks the server") << QStringList() << "beta=true"
                                                  << "" << false << updater << true << 6 << "3.0.6-beta";
}

// Runs one row: write the channel file, parse, then check either the single fatal message or the
// resolved version, including an answer that arrives asynchronously.
void TestConfiguration::parsesCommandLine()
{
    QFETCH(QStringList, args);
    QFETCH(QString, channelIni);
    QFETCH(QString, fatal);
    QFETCH(bool, clientUpdate);
    QFETCH(QString, clientType);
    QFETCH(bool, asksServer);
    QFETCH(int, version);
    QFETCH(QString, versionString);

    // Written before parsing, because the channel is read while the command line is handled.
    writeIni(m_configDir + "/update.ini", "Channel", channelIni);
    // Snapshot taken so the test can demand exactly one new request.
    const int requestsBefore = m_server.requestCount(VersionPath);
    Configuration config;
    config.setVersionCheckFactory(serverCheck);
    QSignalSpy fatalSpy(&config, &Configuration::fatalError);
    QSignalSpy readySpy(&config, &Configuration::ready);

    // The program path comes first, as argv[0] would.
    const bool accepted = config.parseCommandLineOptions(QStringList{"/opt/vx3/update"} + args);
    QCOMPARE(accepted, fatal.isEmpty());
    // isReady matches acceptance at once, even while the server answer is still pending.
    QCOMPARE(config.isReady(), accepted);
    QCOMPARE(config.isClientUpdate(), clientUpdate);
    QCOMPARE(config.clientType(), clientType);
    if (!accepted) {
        QCOMPARE(fatalSpy.count(), 1);
        QCOMPARE(fatalSpy.at(0).at(0).toString(), fatal);
        return;
    }
    QCOMPARE(config.isVersionPending(), asksServer);
    // A checker child exists only when the server is asked, so resolved rows send no request.
    QCOMPARE(config.findChildren<UpdateChecker *>().size(), asksServer ? 1 : 0);
    if (asksServer) {
        // Until the answer arrives, newVersion stays 0.
        QCOMPARE(config.newVersion(), 0);
        // ready is emitted asynchronously once the answer is handled; the long timeout leaves room
        // for slow machines.
        QVERIFY(readySpy.wait(20000));
        QCOMPARE(m_server.requestCount(VersionPath), requestsBefore + 1);
        QVERIFY(!config.isVersionPending());
    }
    // ready is not emitted when the version comes from the command line or the alpha revision.
    QCOMPARE(readySpy.count(), asksServer ? 1 : 0);
    QCOMPARE(fatalSpy.count(), 0);
    QCOMPARE(config.newVersion(), version);
    QCOMPARE(config.newVersionString(), versionString);
}

// Rows show the lookup rules: "beta" is read and then "Beta"; "0" and "false" mean off, any other
// text means on; an alpha URL beats beta and gains a trailing '/'.
void TestConfiguration::findsChannel_data()
{
    QTest::addColumn<QString>("configIni");  // group Channel in the configuration directory
    QTest::addColumn<QString>("installIni"); // group Channel beside the updater
    QTest::addColumn<bool>("slashedConfigDir");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("url");

    const QString standard = "http://127.0.0.1:9/images/";
    QTest::newRow("no update.ini") << ""
                                   << "" << false << int(CHANNEL_STABLE) << standard;
    QTest::newRow("beta") << "beta=true"
                          << "" << false << int(CHANNEL_BETA) << standard;
    QTest::newRow("Beta spelled with capital") << "Beta=1"
                                               << "" << false << int(CHANNEL_BETA) << standard;
    QTest::newRow("Beta read when beta false") << "beta=false;Beta=true"
                                               << "" << false << int(CHANNEL_BETA) << standard;
    QTest::newRow("beta 0") << "beta=0"
                            << "" << false << int(CHANNEL_STABLE) << standard;
    QTest::newRow("beta any other text") << "beta=yes"
                                         << "" << false << int(CHANNEL_BETA) << standard;
    QTest::newRow("alpha gets a slash") << "alpha=http://127.0.0.1:9/alpha"
                                        << "" << false << int(CHANNEL_ALPHA) << "http://127.0.0.1:9/alpha/";
    QTest::newRow("alpha beats beta") << "beta=true;alpha=http://127.0.0.1:9/alpha/"
                                      << "" << false << int(CHANNEL_ALPHA) << "http://127.0.0.1:9/alpha/";
    QTest::newRow("beside the updater") << ""
                                        << "beta=true" << false << int(CHANNEL_BETA) << standard;
    // A file in the config directory hides the install-side file completely, so its alpha entry is
    // never seen.
    QTest::newRow("configuration directory first")
        << "beta=false"
        << "alpha=http://127.0.0.1:9/alpha" << false << int(CHANNEL_STABLE) << standard;
    QTest::newRow("configuration directory with slash") << "beta=true"
                                                        << "" << true << int(CHANNEL_BETA) << standard;
}

void TestConfiguration::findsChannel()
{
    QFETCH(QString, configIni);
    QFETCH(QString, installIni);
    QFETCH(bool, slashedConfigDir);
    QFETCH(int, channel);
    QFETCH(QString, url);

    writeIni(m_configDir + "/update.ini", "Channel", configIni);
    writeIni(installIniPath(), "Channel", installIni);
    if (slashedConfigDir)
        qputenv("VX3_CONFIG_DIR", (m_configDir + "/").toUtf8());
    // Static and shared across instances, so it is cleared to keep the previous row's value from
    // passing the check.
    Configuration::s_updateImagesUrl.clear();

    Configuration config;
    config.setVersionCheckFactory(serverCheck);
    // An explicit version means no server request is needed to finish parsing.
    QVERIFY(config.parseCommandLineOptions({"update", "--clientupdate", "client_linux_amd64", "5"}));
    QCOMPARE(config.channel(), channel);
    QCOMPARE(Configuration::s_updateImagesUrl, url);
}

// Rows where the answer lacks the configured channel or carries a version below 1 end in a fatal
// error and a version of 0.
void TestConfiguration::handlesServerAnswer_data()
{
    QTest::addColumn<QString>("channelIni");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("fatal");
    QTest::addColumn<int>("version");

    QTest::newRow("beta entry") << "beta=true" << versionsAnswer({{"stable", 5}, {"beta", 6}}) << "" << 6;
    QTest::newRow("channel missing") << "beta=true" << versionsAnswer({{"stable", 5}})
                                     << "Update server returned no version" << 0;
    QTest::newRow("version 0 is no target")
        << "" << versionsAnswer({{"stable", 0}}) << "Update server returned invalid version nr (0)" << 0;
    QTest::newRow("negative version")
        << "" << versionsAnswer({{"stable", -4}}) << "Update server returned invalid version nr (-4)" << 0;
}

void TestConfiguration::handlesServerAnswer()
{
    QFETCH(QString, channelIni);
    QFETCH(QByteArray, answer);
    QFETCH(QString, fatal);
    QFETCH(int, version);

    writeIni(m_configDir + "/update.ini", "Channel", channelIni);
    m_server.setResponse(VersionPath, TestHttpServer::Response::ok(answer));
    Configuration config;
    config.setVersionCheckFactory(serverCheck);
    QSignalSpy fatalSpy(&config, &Configuration::fatalError);
    QSignalSpy readySpy(&config, &Configuration::ready);
    // Without a version the configured channel is asked for, leaving the result pending.
    QVERIFY(config.parseCommandLineOptions({"update"}));
    QVERIFY(config.isVersionPending());
    // Polls the event loop until the reply is handled, whether it succeeds or fails.
    QTRY_VERIFY_WITH_TIMEOUT(!config.isVersionPending(), 20000);
    QCOMPARE(readySpy.count(), fatal.isEmpty() ? 1 : 0);
    QCOMPARE(fatalSpy.count(), fatal.isEmpty() ? 0 : 1);
    if (!fatal.isEmpty())
        QCOMPARE(fatalSpy.at(0).at(0).toString(), fatal);
    QCOMPARE(config.newVersion(), version);
    // A failed check leaves nothing a session could start from.
    QCOMPARE(config.isReady(), fatal.isEmpty());
}

// A 404 reply emits versionCheckFailed only: no fatalError, no ready, and the configuration does
// not become ready.
void TestConfiguration::unreachableServerFailsTheCheck()
{
    m_server.setResponse(VersionPath, TestHttpServer::Response::withStatus(404));
    Configuration config;
    config.setVersionCheckFactory(serverCheck);
    QSignalSpy fatalSpy(&config, &Configuration::fatalError);
    QSignalSpy readySpy(&config, &Configuration::ready);
    QSignalSpy failedSpy(&config, &Configuration::versionCheckFailed);
    QVERIFY(config.parseCommandLineOptions({"update", "--clientupdate"}));
    QTRY_COMPARE_WITH_TIMEOUT(failedSpy.count(), 1, 20000);
    QVERIFY(!config.isVersionPending());
    QVERIFY(!config.isReady());
    QCOMPARE(readySpy.count(), 0);
    QCOMPARE(fatalSpy.count(), 0);
}

// Rows show that streams falls back to 6 when the entry is absent, zero, negative or not a number,
// and that proxy is empty when unset.
void TestConfiguration::readsProxyAndStreams_data()
{
    QTest::addColumn<QString>("updateGroup");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<int>("streams");
    QTest::newRow("no update.ini") << ""
                                   << "" << 6;
    QTest::newRow("set") << "proxy=http://127.0.0.1:3128;streams=3"
                         << "http://127.0.0.1:3128" << 3;
    QTest::newRow("streams 0") << "streams=0"
                               << "" << 6;
    QTest::newRow("streams negative") << "streams=-2"
                                      << "" << 6;
    QTest::newRow("streams text") << "streams=many"
                                  << "" << 6;
}

void TestConfiguration::readsProxyAndStreams()
{
    QFETCH(QString, updateGroup);
    QFETCH(QString, proxy);
    QFETCH(int, streams);
    // These settings sit in group "update" of the install-side ini.
    writeIni(installIniPath(), "update", updateGroup);
    Configuration config;
    config.setVersionCheckFactory(serverCheck);
    // Streams stay 0 until getProxySettings reads the file.
    QCOMPARE(config.streams(), 0);
    config.getProxySettings();
    QCOMPARE(config.proxy(), proxy);
    QCOMPARE(config.streams(), streams);
}

// Rows show that the lowest free index is used; an index holding a file or a link is skipped,
// never adopted.
void TestConfiguration::createsFreshTempDir_data()
{
    QTest::addColumn<QStringList>("existing"); // "<n>:dir", "<n>:file" or "<n>:link"
    QTest::addColumn<int>("expected");
    QTest::newRow("none") << QStringList() << 0;
    QTest::newRow("0 and 1 taken") << QStringList{"0:dir", "1:dir"} << 2;
    QTest::newRow("a file is skipped") << QStringList{"0:file"} << 1;
    QTest::newRow("a link is never adopted") << QStringList{"0:link"} << 1;
    // Index 0 is free even though 1 is taken, so the gap is filled.
    QTest::newRow("gap is used") << QStringList{"1:dir"} << 0;
}

void TestConfiguration::createsFreshTempDir()
{
    QFETCH(QStringList, existing);
    QFETCH(int, expected);
    const QString tmp = m_temp->filePath("tmp");
    const QString foreign = m_temp->filePath("foreign");
    QVERIFY(QDir().mkpath(tmp));
    QVERIFY(QDir().mkpath(foreign));
    for (const QString &e : existing) {
        // "1:dir" creates a directory ending in "_1" under tmp.
        const QString path = tmp + "/voxtrelle_temp_" + e.section(':', 0, 0);
        const QString kind = e.section(':', 1);
        if (kind == "dir")
            QVERIFY(QDir().mkdir(path));
        else if (kind == "file")
            QVERIFY(QFile(path).open(QIODevice::WriteOnly));
        else
            QVERIFY(QFile::link(foreign, path));
    }
    // Configuration creates its session directory under TMPDIR.
    qputenv("TMPDIR", tmp.toUtf8());

    Configuration config;
    config.setVersionCheckFactory(serverCheck);
    QSignalSpy fatalSpy(&config, &Configuration::fatalError);
    // Empty arguments make it create a temp directory and use the application directory as the
    // install directory.
    QVERIFY(config.initalizeStart(QString(), QString()));
    QCOMPARE(config.tempDir(), tmp + "/voxtrelle_temp_" + QString::number(expected));
    QVERIFY(QFileInfo(config.tempDir()).isDir());
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(config.tempDir()).constData(), &st), 0);
    // Only the owner may read, write or enter the new directory.
    QCOMPARE(st.st_mode & 0777, 0700u);
    QCOMPARE(config.installDir(), QCoreApplication::applicationDirPath());
    // Nothing may be written through the link into the directory it points to.
    QVERIFY(QDir(foreign).isEmpty());
    QCOMPARE(fatalSpy.count(), 0);
}

// Given paths are kept as they are, and nothing is created under TMPDIR.
void TestConfiguration::keepsGivenSessionDirs()
{
    qputenv("TMPDIR", m_temp->path().toUtf8());
    Configuration config;
    config.setVersionCheckFactory(serverCheck);
    QVERIFY(config.initalizeStart("/var/tmp/session", "/opt/vx3"));
    QCOMPARE(config.tempDir(), QString("/var/tmp/session"));
    QCOMPARE(config.installDir(), QString("/opt/vx3"));
    QVERIFY(!QFileInfo::exists(m_temp->filePath("voxtrelle_temp_0")));
}

// With TMPDIR set to a plain file no directory can be made, so initalizeStart returns false and
// emits one fatalError with the message.
void TestConfiguration::reportsWhenNoTempDirCanBeMade()
{
    const QString notADir = m_temp->filePath("plainfile");
    QVERIFY(QFile(notADir).open(QIODevice::WriteOnly));
    qputenv("TMPDIR", notADir.toUtf8());
    Configuration config;
    config.setVersionCheckFactory(serverCheck);
    QSignalSpy fatalSpy(&config, &Configuration::fatalError);
    QVERIFY(!config.initalizeStart(QString(), QString()));
    QCOMPARE(fatalSpy.count(), 1);
    QCOMPARE(fatalSpy.at(0).at(0).toString(), QString("Unable to create temp directory."));
}

QTEST_MAIN(TestConfiguration)
#include "testconfiguration.moc"
