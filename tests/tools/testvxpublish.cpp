/*
 * Publishes a fixture once in initTestCase, version 3 holding v2 with patches from v1, signed with
 * a fresh key, and then checks it from several sides. installationBecomesTheRelease serves that
 * server tree from a TestHttpServer and drives the updater's pipeline stages in order, ini
 * download, list compilation, downloads, replacement and deletion, the later stages taking the
 * UpdateLists that compilation fills, then compares the installation with v2. The other tests
 * publish further versions into the same or new server trees to check refusals, the updater
 * product with its commands, and identical output for any thread count. All files live in m_dir,
 * so every test relies on initTestCase.
 */
#include "pipeline/crypto.h"
#include "pipeline/downloadfilelisttaskspecification.h"
#include "pipeline/filereplacelisttaskspecification.h"
#include "pipeline/inidownloadtaskspecification.h"
#include "pipeline/makedownloadreplacelisttaskspecification.h"
#include "shell/configuration.h"
#include "tasks/filedeletelisttaskspecification.h"
#include "testhttpserver.h"

#include <QDirIterator>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// A release published with vxpublish, served by a local web server, brought to
// an installation of the previous release by the pipeline's stages: the
// installation must end up exactly as the release.
class TestVxpublish : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void installationBecomesTheRelease();
    void refusesToChangeAPublishedVersion();
    void publishesTheUpdaterWithItsCommands();
    void publishesTheSameTreeOnAnyNumberOfThreads_data();
    void publishesTheSameTreeOnAnyNumberOfThreads();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    int run(const QString &program, const QStringList &args) const;
    void writeTree(const QString &root, const QStringList &files) const;
    // "path=content" of every file below root, sorted.
    QStringList tree(const QString &root) const;
    // Runs a stage of the run to its end; true when it finished.
    bool runStage(TaskSpecification &stage) const;

    QTemporaryDir m_dir;
};

// Runs a tool to its end with its standard error forwarded to the test log; -1 stands for a
// timeout or a crash, otherwise the exit code is returned.
int TestVxpublish::run(const QString &program, const QStringList &args) const
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return -1;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Each entry is "path=content" split at the first '=', so contents may hold '=' and names may not;
// parent directories are created as needed. tree() returns the same form, so writeTree(root,
// tree(other)) copies a tree of files.
void TestVxpublish::writeTree(const QString &root, const QStringList &files) const
{
    for (const QString &file : files) {
        const QString target = root + "/" + file.section('=', 0, 0);
        QDir().mkpath(QFileInfo(target).path());
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file.section('=', 1).toUtf8());
    }
}

QStringList TestVxpublish::tree(const QString &root) const
{
    QStringList out;
    // Only files are listed, so empty directories never show in a comparison.
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        f.open(QIODevice::ReadOnly);
        out << QDir(root).relativeFilePath(f.fileName()) + "=" + QString::fromUtf8(f.readAll());
    }
    out.sort();
    return out;
}

bool TestVxpublish::runStage(TaskSpecification &stage) const
{
    stage.execute();
    // qWaitFor processes events while it polls the state; after 60 seconds it gives up, and any
    // final state other than TASK_FINISHED counts as a failure.
    if (!QTest::qWaitFor([&] { return stage.state() != TaskSpecification::TASK_RUNNING; }, 60000))
        return false;
    return stage.state() == TaskSpecification::TASK_FINISHED;
}

void TestVxpublish::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // No update.ini of the machine's user may choose a channel or version.
    qputenv("VX3_CONFIG_DIR", m_dir.path().toUtf8());
    registerCrypto();
    // This key pair signs every release these tests publish and verifies it on the client side.
    QCOMPARE(run(VXSIGN, {"keygen", path("key.priv"), path("key.pub")}), 0);

    QString library;
    // 3000 lines make the library large, and v2 only appends one line to it, which is why the
    // request list below expects it as a patch.
    for (int i = 0; i < 3000; ++i)
        library += QString("symbol_%1 at %2\n").arg(i).arg(i * 16);
    // v1 holds gone.txt and the plugins tree that v2 drops, and a same.txt that v2 keeps
    // unchanged.
    writeTree(path("v1"), {"readme.txt=first", "lib/libx.so=" + library, "same.txt=unchanged", "gone.txt=old",
                           "plugins/old/a.so=a", "plugins/old/deep/b.so=b"});
    // Names the product ini escapes and the download URL encodes.
    writeTree(path("v2"),
              {"readme.txt=second", "lib/libx.so=" + library + "symbol_new at 0\n", "same.txt=unchanged",
               "docs/new.txt=new file", "docs/read me; v2=spaced", QString::fromUtf8("\u00fcmlaut=u")});
    // Version 3 in "server" is what installationBecomesTheRelease serves and what
    // refusesToChangeAPublishedVersion tries to overwrite.
    QCOMPARE(run(VXPUBLISH,
                 {path("v2"), "3", path("server"), "--key", path("key.priv"), "--previous", path("v1")}),
             0);
}

void TestVxpublish::installationBecomesTheRelease()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    const QString published = path("server");
    QDirIterator files(published, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Requested as the updater encodes the path, which a web server decodes.
        const QUrl url("http://server/images/" + QDir(published).relativeFilePath(f.fileName()));
        // Keys are the fully encoded paths: "ümlaut._lzma2_" is registered as
        // /images/3/files/%C3%BCmlaut._lzma2_ and "read me; v2" as read%20me;%20v2, matching the
        // expected requests below.
        server.setResponse(url.path(QUrl::FullyEncoded).toUtf8(), TestHttpServer::Response::ok(f.readAll()));
    }
    QTemporaryDir install;
    QTemporaryDir temp;
    // The installation starts as a copy of v1.
    writeTree(install.path(), tree(path("v1")));

    Configuration config;
    QVERIFY(config.parseCommandLineOptions({"update", "--clientupdate", "client", "3"}));
    QVERIFY(config.initalizeStart(temp.path(), install.path()));
    config.getProxySettings();
    // The stages fetch from the local server instead of the configured address.
    Configuration::s_updateImagesUrl = server.url("/images/").toString();
    QNetworkAccessManager manager;
    // NoProxy keeps any proxy set in the environment out of the requests to the local server.
    manager.setProxy(QNetworkProxy::NoProxy);
    QFile key(path("key.pub"));
    QVERIFY(key.open(QIODevice::ReadOnly));

    // Filled by the compile stage and read by the download, replace and delete stages, so the
    // stages must run in this order.
    UpdateLists lists;
    IniDownloadTaskSpecification ini(&manager, &config, nullptr, 0.1);
    ini.setPublicKey(key.readAll());
    QVERIFY(runStage(ini));
    MakeDownloadReplaceListTaskSpecification compile(&config, &lists, nullptr, 0.05);
    QVERIFY(runStage(compile));
    DownloadFileListTaskSpecification downloads(&lists.downloadList, &manager, &config, nullptr, 0.4);
    QVERIFY(runStage(downloads));
    FileReplaceListTaskSpecification replace(&lists.replaceList, &config, nullptr, 0.4);
    QVERIFY(runStage(replace));
    FileDeleteListTaskSpecification deletes(&lists.deleteList, config.installDir(), nullptr, 0.05);
    QVERIFY(runStage(deletes));

    QCOMPARE(tree(install.path()), tree(path("v2")));
    // A directory the release dropped goes with its sub-directories.
    QVERIFY(!QFileInfo::exists(install.filePath("plugins")));
    // Only what changed travelled, the library as a patch; the files come in parallel.
    QStringList requested;
    for (const TestHttpServer::Request &r : server.requests())
        requested << QString::fromUtf8(r.path);
    // The ini and its signature are fetched first and in that order; the rest are sorted because
    // parallel downloads finish in any order. same.txt is absent since it did not change.
    if (requested.size() > 2)
        std::sort(requested.begin() + 2, requested.end());
    QCOMPARE(
        requested,
        QStringList({"/images/3/vx3_client_linux_amd64.ini._lzma2_",
                     "/images/3/vx3_client_linux_amd64.ini.sig", "/images/3/files/%C3%BCmlaut._lzma2_",
                     "/images/3/files/docs/new.txt._lzma2_", "/images/3/files/docs/read%20me;%20v2._lzma2_",
                     "/images/3/files/lib/libx.so_1_patch_", "/images/3/files/readme.txt._lzma2_"}));
}

void TestVxpublish::refusesToChangeAPublishedVersion()
{
    // Version 3 already exists, so publishing it again fails; version 4 is given the public key as
    // the signing key and fails as well.
    QCOMPARE(run(VXPUBLISH, {path("v2"), "3", path("server"), "--key", path("key.priv")}), 1);
    QCOMPARE(run(VXPUBLISH, {path("v2"), "4", path("server"), "--key", path("key.pub")}), 1);
    // Nothing of a version that failed is left to be served.
    QVERIFY(!QFileInfo::exists(path("server/4")));
}

void TestVxpublish::publishesTheUpdaterWithItsCommands()
{
    // Publishes the updater product as version 5 into the shared server tree, with a pre-install
    // command that has no arguments and a post-install command with two.
    QCOMPARE(run(VXPUBLISH, {path("v2"), "5", path("server"), "--key", path("key.priv"), "--updater",
                             "--preinstall", "check.sh", "--postinstall", "setup.sh quiet force"}),
             0);
    QTemporaryDir temp;
    QTemporaryDir install;
    const QString ini = "update_linux_amd64.ini";
    // The updater ini is unpacked and its signature put beside it, since verify is given only the
    // ini and the public key.
    QCOMPARE(run(VXPATCH, {"unpack", path("server/5/" + ini + "._lzma2_"), temp.filePath(ini)}), 0);
    QVERIFY(QFile::copy(path("server/5/" + ini + ".sig"), temp.filePath(ini + ".sig")));
    QCOMPARE(run(VXSIGN, {"verify", temp.filePath(ini), path("key.pub")}), 0);

    Configuration config;
    QVERIFY(config.parseCommandLineOptions({"update", "update", "5"}));
    // The unpacked ini sits in the temporary directory handed to the configuration, so the compile
    // stage runs here without the download stage before it.
    QVERIFY(config.initalizeStart(temp.path(), install.path()));
    UpdateLists lists;
    MakeDownloadReplaceListTaskSpecification compile(&config, &lists, nullptr, 0.05);
    QVERIFY(runStage(compile));
    QCOMPARE(lists.preInstallList.size(), 1);
    QCOMPARE(lists.preInstallList[0].command, QString("check.sh"));
    QCOMPARE(lists.preInstallList[0].args, QStringList());
    QCOMPARE(lists.postInstallList.size(), 1);
    // The command line is split at spaces: "setup.sh quiet force" gives the command setup.sh with
    // the arguments quiet and force.
    QCOMPARE(lists.postInstallList[0].command, QString("setup.sh"));
    QCOMPARE(lists.postInstallList[0].args, QStringList({"quiet", "force"}));
    // One replacement for each of the six files of v2.
    QCOMPARE(lists.replaceList.size(), 6);
}

QTEST_GUILESS_MAIN(TestVxpublish)
namespace {

// The bytes of every file below root by relative path, signatures aside: those
// are salted, and so differ between two signings of the same list.
QMap<QString, QByteArray> unsignedFiles(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.fileName().endsWith(".sig") && f.open(QIODevice::ReadOnly))
            files.insert(QDir(root).relativeFilePath(f.fileName()), f.readAll());
    }
    return files;
}

} // namespace

void TestVxpublish::publishesTheSameTreeOnAnyNumberOfThreads_data()
{
    // "0" asks for one thread per core, and 64 threads exceed the 24 files.
    QTest::addColumn<QString>("jobs");
    QTest::newRow("two threads") << "2";
    QTest::newRow("more threads than files") << "64";
    QTest::newRow("one per core") << "0";
}

void TestVxpublish::publishesTheSameTreeOnAnyNumberOfThreads()
{
    QFETCH(QString, jobs);
    // Files of very different sizes, each changed in some earlier release, so that
    // threads finish out of order and every file has patches from two releases.
    QStringList releases[3];
    // File i has (i % 6) * 800 + 200 lines, 200 to 4200, in dir0 to dir3 by i % 4. Its last line
    // is "version N" with N = version + i % (version + 1): file 1 reads 0, 2, 3 in v0, v1, v2,
    // while file 3 reads 0, 2, 2 and so differs from v0 only.
    for (int i = 0; i < 24; ++i) {
        QString text;
        for (int line = 0; line < (i % 6) * 800 + 200; ++line)
            text += QString("entry %1 of file %2\n").arg(line).arg(i);
        const QString name = QString("dir%1/file%2.dat").arg(i % 4).arg(i);
        for (int version = 0; version < 3; ++version)
            releases[version] << name + "=" + text + QString("version %1\n").arg(version + i % (version + 1));
    }
    // Each row works below its own directory named after its jobs value, since all rows share
    // m_dir.
    const QString base = path("threads-" + jobs);
    for (int version = 0; version < 3; ++version)
        writeTree(base + QString("/v%1").arg(version), releases[version]);
    // Publishes v2 as version 5 with two previous releases, v1 then v0, plus the given thread
    // option.
    const auto publishTo = [&](const QString &server, const QStringList &jobOption) {
        return run(VXPUBLISH, QStringList{base + "/v2", "5", server, "--key", path("key.priv"), "--previous",
                                          base + "/v1", "--previous", base + "/v0"} +
                                  jobOption);
    };
    // The single-threaded publication is the reference that the parallel one must match byte for
    // byte, signatures aside.
    QCOMPARE(publishTo(base + "/serial", {"-j", "1"}), 0);
    QCOMPARE(publishTo(base + "/parallel", {"--jobs", jobs}), 0);
    const QMap<QString, QByteArray> serial = unsignedFiles(base + "/serial");
    // 24 names contain "_2_patch_", one for each file.
    QCOMPARE(serial.keys().filter("_2_patch_").size(), 24);
    QCOMPARE(unsignedFiles(base + "/parallel"), serial);
    // Signed as it should be, and every patch gives the new file from its old one.
    QCOMPARE(run(VXPUBLISH, {"verify", base + "/parallel", "5", "--key", path("key.pub"), "--from",
                             base + "/v0", "--from", base + "/v1"}),
             0);
}

#include "testvxpublish.moc"
