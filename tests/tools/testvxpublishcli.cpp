/*
 * Drives the vxpublish command line as separate processes and judges each run by its exit code,
 * its messages and the files left in the server tree. initTestCase makes a key pair, publishes r1
 * as version 1 and r2 as version 2 with a patch from r1 into "published", and writes the client
 * and updater trees; later tests copy "published" with copyPublished or publish into their own
 * temporary directories. snapshot records a tree so a failed run can be required to leave it
 * unchanged, iniSection unpacks a version's client ini to read one section, and resign re-signs an
 * edited ini to plant damage.
 */
#include "session/protobufhelper.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

// The publishing tool's command line as a maker's build script sees it: the exit
// code, the message, and what is left in the server tree afterwards.
class TestVxpublishCli : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void publishesBothProductsInOneVersion_data();
    void publishesBothProductsInOneVersion();
    void publishesBothProductsAtOnce();
    void writesTheVersionsAnswer_data();
    void writesTheVersionsAnswer();
    void deletesWhatTheReleaseDropped_data();
    void deletesWhatTheReleaseDropped();
    void refusesWhatClientsCannotInstall_data();
    void refusesWhatClientsCannotInstall();
    void refusesANameThatIsNotUtf8();
    void refusesAnIniTheUpdaterWouldNotRead();
    void verifiesAsAClientWould_data();
    void verifiesAsAClientWould();
    void tellsWhatAClientWouldFetch();
    void movesOneChannel_data();
    void movesOneChannel();
    void walkthroughRunsAsDocumented();

private:
    // exitCode stays -1 when the process timed out or crashed; the two texts are standard error
    // and standard output decoded from the local encoding.
    struct Result
    {
        int exitCode = -1;
        QString errors;
        QString output;
    };

    QString path(const QString &name) const { return m_dir.filePath(name); }
    Result run(const QString &program, const QStringList &args) const;
    void writeTree(const QString &root, const QStringList &files) const;
    // "path digest" of every entry below root, hidden ones included, sorted: what a
    // failed run must leave as it was.
    QStringList snapshot(const QString &root) const;
    // "key=value" of every line of a section of the published product ini.
    QStringList iniSection(const QString &versionDir, const QString &section) const;
    QStringList publishArgs(const QString &release, const QString &version, const QString &out,
                            const QStringList &extra) const;

    // A copy of the server tree with versions 1 and 2 (2 patches 1) below `to`.
    void copyPublished(const QString &to) const;
    QByteArray readAll(const QString &file) const;
    // Unpacks the client ini of a version, lets `edit` change its text, packs and signs it again.
    void resign(const QString &versionDir, const std::function<QByteArray(QByteArray)> &edit) const;

    QTemporaryDir m_dir;
};

// Standard error and output are kept apart, so tests match messages in errors and reports in
// output; on a timeout nothing is read and the default Result is returned.
TestVxpublishCli::Result TestVxpublishCli::run(const QString &program, const QStringList &args) const
{
    QProcess p;
    p.start(program, args);
    Result result;
    if (!p.waitForFinished(120000))
        return result;
    result.errors = QString::fromLocal8Bit(p.readAllStandardError());
    result.output = QString::fromLocal8Bit(p.readAllStandardOutput());
    result.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return result;
}

void TestVxpublishCli::writeTree(const QString &root, const QStringList &files) const
{
    for (const QString &file : files) {
        // A trailing '/' marks an empty directory, such as "d/", created without files.
        if (file.endsWith('/')) {
            QVERIFY(QDir().mkpath(root + "/" + file));
            continue;
        }
        // Names may hold "=", contents do not.
        const int equals = file.lastIndexOf('=');
        // Split at the last '=': "eq=ual=x" writes the file "eq=ual" holding "x".
        const QString target = root + "/" + file.left(equals);
        QDir().mkpath(QFileInfo(target).path());
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(file.mid(equals + 1).toUtf8());
    }
}

QStringList TestVxpublishCli::snapshot(const QString &root) const
{
    QStringList out;
    // Directories are listed too, without a digest, and each file gets the SHA-1 of its bytes, so
    // any added, removed or rewritten entry changes the list.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        QString line = QDir(root).relativeFilePath(entry);
        QFile f(entry);
        if (it.fileInfo().isFile() && f.open(QIODevice::ReadOnly))
            line += " " + QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1).toHex();
        out << line;
    }
    out.sort();
    return out;
}

QStringList TestVxpublishCli::publishArgs(const QString &release, const QString &version, const QString &out,
                                          const QStringList &extra) const
{
    // Every publication is signed with the key made in initTestCase; `extra` carries each test's
    // own options.
    return QStringList{release, version, out, "--key", path("key.priv")} + extra;
}

QStringList TestVxpublishCli::iniSection(const QString &versionDir, const QString &section) const
{
    QTemporaryDir unpacked;
    const QString ini = unpacked.filePath("vx3_client_linux_amd64.ini");
    // A failed unpack yields one line that no expected list holds, so the comparison fails
    // visibly.
    if (run(VXPATCH, {"unpack", versionDir + "/vx3_client_linux_amd64.ini._lzma2_", ini}).exitCode != 0)
        return {"cannot unpack"};
    QSettings settings(ini, QSettings::IniFormat);
    settings.beginGroup(section);
    QStringList lines;
    // Inside the group, allKeys gives keys relative to the section.
    for (const QString &key : settings.allKeys())
        lines << key + "=" + settings.value(key).toString();
    return lines;
}

void TestVxpublishCli::copyPublished(const QString &to) const
{
    // Copies files only, keeping their relative paths, so each test damages its own copy while
    // "published" stays intact for the others.
    QDirIterator it(path("published"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        const QString target = to + "/" + QDir(path("published")).relativeFilePath(from);
        QDir().mkpath(QFileInfo(target).path());
        QVERIFY(QFile::copy(from, target));
    }
}

QByteArray TestVxpublishCli::readAll(const QString &file) const
{
    QFile f(file);
    // A missing or unreadable file reads as empty, which movesOneChannel relies on when no answer
    // was ever written.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TestVxpublishCli::resign(const QString &versionDir,
                              const std::function<QByteArray(QByteArray)> &edit) const
{
    // The ini is unpacked beside its packed form, edited, packed over the old packed file and
    // signed anew with the test key, so the edit passes the signature check and only verification
    // of the content can catch it. The plain ini is removed at the end so the version holds what a
    // publication holds.
    const QString ini = versionDir + "/vx3_client_linux_amd64.ini";
    QCOMPARE(run(VXPATCH, {"unpack", ini + "._lzma2_", ini}).exitCode, 0);
    const QByteArray edited = edit(readAll(ini));
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(edited);
    f.close();
    QCOMPARE(run(VXPATCH, {"pack", ini, ini + "._lzma2_"}).exitCode, 0);
    QCOMPARE(run(VXSIGN, {"sign", path("key.priv"), ini}).exitCode, 0);
    QVERIFY(QFile::remove(ini));
}

void TestVxpublishCli::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QCOMPARE(run(VXSIGN, {"keygen", path("key.priv"), path("key.pub")}).exitCode, 0);
    QString library;
    // 2000 lines so that r2, which appends one line, gets a patch for the library.
    for (int i = 0; i < 2000; ++i)
        library += QString("symbol_%1 at %2\n").arg(i).arg(i * 16);
    writeTree(path("r1"), {"readme.txt=first", "lib/libx.so=" + library, "same.txt=same"});
    writeTree(path("r2"), {"readme.txt=second", "lib/libx.so=" + library + "symbol_new\n", "same.txt=same"});
    // Versions 1 and 2 make up "published", which copyPublished, tellsWhatAClientWouldFetch and
    // the channel tests use.
    QCOMPARE(run(VXPUBLISH, publishArgs(path("r1"), "1", path("published"), {})).exitCode, 0);
    QCOMPARE(
        run(VXPUBLISH, publishArgs(path("r2"), "2", path("published"), {"--previous", path("r1")})).exitCode,
        0);
    // Small trees for publishing the client and the updater products.
    writeTree(path("client"), {"client.bin=client 1", "data/levels.dat=levels"});
    writeTree(path("updater"), {"update=updater 1", "translations/de.qm=de"});
}

void TestVxpublishCli::publishesBothProductsInOneVersion_data()
{
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    // The top level of the version directory after both runs.
    QTest::addColumn<QStringList>("entries");

    // The first element of each list names a tree below m_dir; the rest are options.
    const QStringList client{"client"};
    const QStringList updater{"updater", "--updater"};
    const QStringList both{"files",   "update_linux_amd64.ini._lzma2_",     "update_linux_amd64.ini.sig",
                           "updater", "vx3_client_linux_amd64.ini._lzma2_", "vx3_client_linux_amd64.ini.sig"};
    const QStringList clientOnly{"files", "vx3_client_linux_amd64.ini._lzma2_",
                                 "vx3_client_linux_amd64.ini.sig"};
    const QStringList updaterOnly{"update_linux_amd64.ini._lzma2_", "update_linux_amd64.ini.sig", "updater"};

    // Two products share version 7 only when each is published once and their directories differ:
    // a second client, a second updater even under another section, and an updater in the client's
    // "files" section are all refused.
    QTest::newRow("updater added to the client") << client << updater << 0 << QString() << both;
    QTest::newRow("client added to the updater") << updater << client << 0 << QString() << both;
    QTest::newRow("client twice") << client << client << 1 << "already holds the client's release"
                                  << clientOnly;
    QTest::newRow("updater twice, other section")
        << updater << updater + QStringList{"--section", "other"} << 1
        << "already holds the updater's release" << updaterOnly;
    QTest::newRow("updater in the client's section")
        << client << updater + QStringList{"--section", "files"} << 1
        << "exists already (the client's release uses it)" << clientOnly;
}

void TestVxpublishCli::publishesBothProductsInOneVersion()
{
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QStringList, entries);

    QTemporaryDir out;
    // The first publication must succeed; the snapshot taken after it is what a refused second one
    // must leave.
    QCOMPARE(run(VXPUBLISH, publishArgs(path(first[0]), "7", out.path(), first.mid(1))).exitCode, 0);
    const QStringList before = snapshot(out.path());
    const Result result = run(VXPUBLISH, publishArgs(path(second[0]), "7", out.path(), second.mid(1)));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.errors.contains(message), qPrintable(result.errors));
    if (exitCode != 0)
        QCOMPARE(snapshot(out.path()), before);
    QCOMPARE(QDir(out.filePath("7")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             entries);
    // Nothing is built aside any more.
    QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"7"});
    // Each product's signed ini still verifies.
    for (const QString &ini : {QString("vx3_client_linux_amd64.ini"), QString("update_linux_amd64.ini")}) {
        // Only the inis that the expected entries include are checked.
        if (!entries.contains(ini + ".sig"))
            continue;
        QTemporaryDir unpacked;
        QCOMPARE(
            run(VXPATCH, {"unpack", out.filePath("7/" + ini + "._lzma2_"), unpacked.filePath(ini)}).exitCode,
            0);
        QVERIFY(QFile::copy(out.filePath("7/" + ini + ".sig"), unpacked.filePath(ini + ".sig")));
        QCOMPARE(run(VXSIGN, {"verify", unpacked.filePath(ini), path("key.pub")}).exitCode, 0);
    }
}

// A build script may publish the two releases of a version in parallel.
void TestVxpublishCli::publishesBothProductsAtOnce()
{
    // Three rounds give the two concurrent publications several chances to interleave differently.
    for (int round = 0; round < 3; ++round) {
        QTemporaryDir out;
        QProcess client, updater;
        // Both processes write into the same version 7 at once, neither waiting for the other.
        client.start(VXPUBLISH, publishArgs(path("client"), "7", out.path(), {}));
        updater.start(VXPUBLISH, publishArgs(path("updater"), "7", out.path(), {"--updater"}));
        QVERIFY(client.waitForFinished(120000) && updater.waitForFinished(120000));
        QVERIFY2(client.exitCode() == 0, client.readAllStandardError().constData());
        QVERIFY2(updater.exitCode() == 0, updater.readAllStandardError().constData());
        // verify must report both products; no directory may be left beside the version.
        const Result verified = run(VXPUBLISH, {"verify", out.path(), "7", "--key", path("key.pub")});
        QVERIFY2(verified.exitCode == 0, qPrintable(verified.errors));
        QVERIFY2(verified.output.contains("client's release") &&
                     verified.output.contains("updater's release"),
                 qPrintable(verified.output));
        QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"7"});
        // Served as it is: a web server running as another user reads it.
        QVERIFY(QFileInfo(out.filePath("7")).permissions().testFlag(QFile::ExeOther));
    }
}

void TestVxpublishCli::writesTheVersionsAnswer_data()
{
    QTest::addColumn<QStringList>("channels");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::addColumn<UpdateVersions>("versions");

    // Builds the expected (number, display) pair of a channel.
    const auto pair = [](const char *number, const QString &display) {
        return qMakePair(QString(number), display);
    };
    // A channel reads NAME=NUMBER or NAME=NUMBER:DISPLAY, and without a display the number is
    // shown, so alpha=7 gives "7". Only the first colon separates: "12:3.1 β (12:00)" gives 12 and
    // "3.1 β (12:00)". Usage errors exit with 2.
    QTest::newRow("three channels") << QStringList{"alpha=7", "stable=5:3.0.5", "beta=6:3.0.6-beta"} << 0
                                    << QString()
                                    << UpdateVersions{{"stable", pair("5", "3.0.5")},
                                                      {"beta", pair("6", "3.0.6-beta")},
                                                      {"alpha", pair("7", "7")}};
    QTest::newRow("display with colons and non-ASCII")
        << QStringList{QString::fromUtf8("stable=12:3.1 \u03b2 (12:00)")} << 0 << QString()
        << UpdateVersions{{"stable", pair("12", QString::fromUtf8("3.1 \u03b2 (12:00)"))}};
    QTest::newRow("unknown channel") << QStringList{"nightly=5"} << 2 << "NAME one of stable, beta, alpha"
                                     << UpdateVersions();
    QTest::newRow("no number") << QStringList{"stable"} << 2 << "give a channel as NAME=NUMBER"
                               << UpdateVersions();
    QTest::newRow("number 0") << QStringList{"stable=0"} << 2 << "positive decimal number"
                              << UpdateVersions();
    QTest::newRow("number not decimal")
        << QStringList{"stable=0x10"} << 2 << "positive decimal number" << UpdateVersions();
    // 4294967301 is 2^32 + 5, which a 32-bit wraparound would read as 5; it must be refused
    // instead.
    QTest::newRow("number beyond 32 bits")
        << QStringList{"stable=4294967301"} << 2 << "positive decimal number" << UpdateVersions();
    QTest::newRow("empty display") << QStringList{"beta=6:"} << 2 << "display text is empty"
                                   << UpdateVersions();
    QTest::newRow("channel twice") << QStringList{"stable=5", "beta=6", "stable=7"} << 2
                                   << "channel stable is given twice" << UpdateVersions();
    QTest::newRow("no channel") << QStringList() << 2 << "Usage:" << UpdateVersions();
}

void TestVxpublishCli::writesTheVersionsAnswer()
{
    QFETCH(QStringList, channels);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(UpdateVersions, versions);

    QTemporaryDir out;
    // An earlier answer is written first: a refused run must leave its bytes, and no run may leave
    // a file beside it.
    const QString answer = out.filePath("vx3-client-2");
    QFile old(answer);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("the answer before");
    old.close();
    QStringList args{"versions", answer};
    for (const QString &channel : channels)
        args << "--channel" << channel;
    const Result result = run(VXPUBLISH, args);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.errors.contains(message), qPrintable(result.errors));
    QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"vx3-client-2"});
    QVERIFY(old.open(QIODevice::ReadOnly));
    const QByteArray written = old.readAll();
    if (exitCode != 0) {
        QCOMPARE(written, QByteArray("the answer before"));
        return;
    }
    // Read back as the updater reads the server's answer.
    VersionsResult decoded;
    QVERIFY(parseVersions(written, &decoded));
    QCOMPARE(toUpdateVersions(decoded), versions);
}

void TestVxpublishCli::deletesWhatTheReleaseDropped_data()
{
    // Entries ending in "/" are empty directories.
    QTest::addColumn<QStringList>("previous");
    QTest::addColumn<QStringList>("release");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("deletions");

    // The delete section lists dropped entries as "name=value"; in these rows a dropped file gets
    // 0 and a dropped directory 2, and only the outermost dropped directory is listed, never what
    // it held. In "nested directories dropped" p, p/q and p/q/r all go, yet only "p=2" appears; in
    // "inner directory dropped" p stays and "p/q=2" appears.
    QTest::newRow("file dropped") << QStringList{"a=1", "b=2"} << QStringList{"a=1"} << 0 << QString()
                                  << QStringList{"b=0"};
    QTest::newRow("directory dropped") << QStringList{"a=1", "plugins/x.so=x", "plugins/y.so=y"}
                                       << QStringList{"a=1"} << 0 << QString() << QStringList{"plugins=2"};
    QTest::newRow("nested directories dropped")
        << QStringList{"a=1", "p/q/r/x.so=x", "p/q/y.so=y", "p/z.so=z"} << QStringList{"a=1"} << 0
        << QString() << QStringList{"p=2"};
    QTest::newRow("inner directory dropped")
        << QStringList{"a=1", "p/keep.so=k", "p/q/r/x.so=x"} << QStringList{"a=1", "p/keep.so=k"} << 0
        << QString() << QStringList{"p/q=2"};
    QTest::newRow("directory kept, a file dropped")
        << QStringList{"d/x=x", "d/y=y"} << QStringList{"d/x=x"} << 0 << QString() << QStringList{"d/y=0"};
    // "d/" keeps d as an empty directory, so only its file is deleted.
    QTest::newRow("directory kept empty")
        << QStringList{"a=1", "d/x=x"} << QStringList{"a=1", "d/"} << 0 << QString() << QStringList{"d/x=0"};
    QTest::newRow("empty directory dropped")
        << QStringList{"a=1", "e/"} << QStringList{"a=1"} << 0 << QString() << QStringList{"e=2"};
    // Files that change or are added are no deletions, so the section is empty.
    QTest::newRow("nothing dropped") << QStringList{"a=1", "d/x=x"} << QStringList{"a=2", "d/x=y", "d/z=z"}
                                     << 0 << QString() << QStringList();
    // A name that changes kind between the two releases is refused with exit 1.
    QTest::newRow("file becomes a directory")
        << QStringList{"a=1", "x=x"} << QStringList{"a=1", "x/y=y"} << 1
        << "x is a file in " + path("previous") + " and a directory in this release" << QStringList();
    QTest::newRow("directory becomes a file")
        << QStringList{"a=1", "x/y=y"} << QStringList{"a=1", "x=x"} << 1
        << "x is a directory in " + path("previous") + " and a file in this release" << QStringList();
}

void TestVxpublishCli::deletesWhatTheReleaseDropped()
{
    QFETCH(QStringList, previous);
    QFETCH(QStringList, release);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QStringList, deletions);

    // Removed first, because every row writes these same names in the shared m_dir.
    QDir(path("previous")).removeRecursively();
    QDir(path("release")).removeRecursively();
    writeTree(path("previous"), previous);
    writeTree(path("release"), release);
    QTemporaryDir out;
    const Result result =
        run(VXPUBLISH, publishArgs(path("release"), "2", out.path(), {"--previous", path("previous")}));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.errors.contains(message), qPrintable(result.errors));
    if (exitCode != 0) {
        // A refused publication leaves the output directory empty.
        QCOMPARE(snapshot(out.path()), QStringList());
        return;
    }
    QCOMPARE(iniSection(out.filePath("2"), "delete"), deletions);
}

void TestVxpublishCli::refusesWhatClientsCannotInstall_data()
{
    QTest::addColumn<QStringList>("release");
    QTest::addColumn<QStringList>("previous");
    // "name->target" symbolic links and "name|" named pipes in the release.
    QTest::addColumn<QStringList>("specials");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    // The lines of the files section when published.
    QTest::addColumn<QStringList>("published");

    const QStringList none;
    // Expected messages shared by several rows: names ending in "_patch_", and characters the
    // download URL cannot carry.
    const QString patchLine = "clients read every line whose name ends in \"_patch_\" as a patch line";
    const QString url = "the updater's download URL cannot hold";
    QTest::newRow("file named like a patch")
        << QStringList{"a=1", "lib/x_1_patch_=p"} << none << none << none << 1
        << "cannot publish " + path("release/lib/x_1_patch_") + ": " + patchLine << none;
    QTest::newRow("earlier file named like a patch")
        << QStringList{"a=1"} << QStringList{"a=0", "old_2_patch_=p"} << none << none << 1
        << "cannot list old_2_patch_ of an earlier release for deletion: " + patchLine << none;
    // Only the dropped directory d is listed for deletion, not the patch-like file inside it, so
    // this one publishes.
    QTest::newRow("earlier file named like a patch in a dropped directory")
        << QStringList{"a=1"} << QStringList{"a=1", "d/old_2_patch_=p"} << none << none << 0 << QString()
        << QStringList{"a._lzma2_"};
    // Refused because "::" separates the fields of a file's line.
    QTest::newRow("name with ::") << QStringList{"a=1", "x::y=2"} << none << none << none << 1
                                  << "\"::\" separates the fields of the line that names the file" << none;
    QTest::newRow("name with #") << QStringList{"a=1", "x#y=2"} << none << none << none << 1 << url << none;
    QTest::newRow("name with ?") << QStringList{"a=1", "x?y=2"} << none << none << none << 1 << url << none;
    QTest::newRow("name with %") << QStringList{"a=1", "100%ce=2"} << none << none << none << 1 << url
                                 << none;
    // QSettings escapes these in keys and quotes them in values; they read back unchanged.
    const QStringList escaped{" lead",       "trail ", "a b",
                              "se;mi",       "eq=ual", "com,ma",
                              "back\\slash", "[br]",   QString::fromUtf8("\u00fcml\u00e4ut"),
                              "tab\tx"};
    QStringList escapedFiles, escapedLines;
    for (const QString &name : escaped) {
        escapedFiles << name + "=x";
        // Each published file appears under its name plus "._lzma2_"; the list is sorted to match
        // the section's keys.
        escapedLines << name + "._lzma2_";
    }
    escapedLines.sort();
    QTest::newRow("names the ini escapes")
        << escapedFiles << none << none << none << 0 << QString() << escapedLines;
    // Links must point to a file inside the release: dangling links, links leading outside and
    // links to directories are refused, while a link to a release file is published as a file
    // under the link's own name.
    QTest::newRow("dangling link") << QStringList{"a=1"} << none << QStringList{"dead->nowhere"} << none << 1
                                   << "it is a symbolic link to " + path("release/nowhere") +
                                          ", which does not exist"
                                   << none;
    QTest::newRow("link out of the release")
        << QStringList{"a=1"} << none << QStringList{"host->" + path("key.pub")} << none << 1
        << "it is a symbolic link to " + path("key.pub") + ", outside the release" << none;
    QTest::newRow("link to a directory") << QStringList{"a=1", "d/x=2"} << none << QStringList{"e->d"} << none
                                         << 1 << "which is not a file" << none;
    QTest::newRow("link to a file of the release")
        << QStringList{"a=1", "lib/libx.so.1=x"} << none << QStringList{"lib/libx.so->libx.so.1"} << none << 0
        << QString() << QStringList{"a._lzma2_", "lib/libx.so.1._lzma2_", "lib/libx.so._lzma2_"};
    // A named pipe is neither file nor directory and is refused.
    QTest::newRow("named pipe") << QStringList{"a=1"} << none << QStringList{"pipe|"} << none << 1
                                << "it is neither a file nor a directory" << none;
    // a was empty in the previous release, so only its packed file is published, with no patch.
    QTest::newRow("empty earlier file gets no patch") << QStringList{"a=grown"} << QStringList{"a="} << none
                                                      << none << 0 << QString() << QStringList{"a._lzma2_"};
    const QString section = "cannot use the section ";
    // Each section name here is refused with the name in the message: paths, dot names, the empty
    // name, an option-like name, and names such as delete.
    for (const QString &name : {QString("../../x"), QString("a/b"), QString(".."), QString("."), QString(),
                                QString("-x"), QString("delete"), QString("postinstall"), QString("general")})
        QTest::newRow(qPrintable("section " + name))
            << QStringList{"a=1"} << none << none << QStringList{"--section", name} << 1 << section + name
            << none;
    // Commands are checked as well: a name ending in "_patch_", an argument holding "::", and a
    // blank command.
    QTest::newRow("command named like a patch")
        << QStringList{"a=1"} << none << none << QStringList{"--postinstall", "x_patch_ quiet"} << 1
        << "cannot use the postinstall command \"x_patch_ quiet\": " + patchLine << none;
    QTest::newRow("command argument with ::")
        << QStringList{"a=1"} << none << none << QStringList{"--preinstall", "setup.sh a::b"} << 1
        << "\"::\" separates its arguments" << none;
    QTest::newRow("empty command") << QStringList{"a=1"} << none << none << QStringList{"--preinstall", " "}
                                   << 1 << "the name is empty" << none;
}

void TestVxpublishCli::refusesWhatClientsCannotInstall()
{
    QFETCH(QStringList, release);
    QFETCH(QStringList, previous);
    QFETCH(QStringList, specials);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QStringList, published);

    QDir(path("release")).removeRecursively();
    QDir(path("previous")).removeRecursively();
    writeTree(path("release"), release);
    for (const QString &special : specials) {
        // The name is the part before "->" or "|": "lib/libx.so->libx.so.1" makes a link
        // lib/libx.so to libx.so.1, relative to its own directory, and "pipe|" makes a FIFO named
        // pipe.
        const QString name = path("release/" + special.section(QRegularExpression("->|\\|"), 0, 0));
        if (special.endsWith('|'))
            QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0644), 0);
        else
            QVERIFY(QFile::link(special.section("->", 1), name));
    }
    if (!previous.isEmpty()) {
        writeTree(path("previous"), previous);
        // The previous release is passed only when the row has one.
        options << "--previous" << path("previous");
    }
    QTemporaryDir out;
    const Result result = run(VXPUBLISH, publishArgs(path("release"), "3", out.path(), options));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.errors.contains(message), qPrintable(result.errors));
    if (exitCode != 0) {
        QCOMPARE(snapshot(out.path()), QStringList());
        return;
    }
    QStringList lines;
    for (const QString &line : iniSection(out.filePath("3"), "files"))
        lines << line.section("._lzma2_=", 0, 0) + "._lzma2_";
    QCOMPARE(lines, published);
}

void TestVxpublishCli::refusesANameThatIsNotUtf8()
{
    QDir(path("release")).removeRecursively();
    writeTree(path("release"), {"a=1"});
    // Built from raw bytes and created with open(), as a QString name would be encoded to valid
    // UTF-8; the lone byte 0xE9 is not valid UTF-8, and the message must show it escaped as %E9.
    const QByteArray name = QFile::encodeName(path("release/")) + "caf\xe9";
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    QTemporaryDir out;
    const Result result = run(VXPUBLISH, publishArgs(path("release"), "3", out.path(), {}));
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.errors.contains("cannot publish " + path("release") +
                                    ": the name caf%E9 in it is not valid UTF-8"),
             qPrintable(result.errors));
    // Refused before writing: the output directory stays empty.
    QCOMPARE(snapshot(out.path()), QStringList());
}

// The updater stops reading a product ini at 16 MiB. Long non-ASCII names, which the
// ini escapes, reach that with some twelve hundred files.
void TestVxpublishCli::refusesAnIniTheUpdaterWouldNotRead()
{
    QTemporaryDir release;
    // U+6F22 takes 3 bytes in UTF-8, so each of the 14 directory levels is 240 bytes and each file
    // name 4 + 210 bytes.
    const QString component(80, QChar(0x6f22));
    QString dir = release.path();
    for (int depth = 0; depth < 14; ++depth)
        dir += "/" + component;
    QVERIFY(QDir().mkpath(dir));
    for (int i = 0; i < 1200; ++i) {
        // Zero-padded indexes 0000 to 1199 keep the 1200 names distinct and of equal length; the
        // files stay empty.
        QFile f(QString("%1/%2%3").arg(dir).arg(i, 4, 10, QChar('0')).arg(QString(70, QChar(0x6f22))));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QTemporaryDir out;
    const Result result = run(VXPUBLISH, publishArgs(release.path(), "1", out.path(), {}));
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(
        result.errors.contains("the updater reads at most 16777216, 8388608 packed; publish fewer files or "
                               "shorter names"),
        qPrintable(result.errors));
    // The limit is checked before anything reaches the output directory.
    QCOMPARE(snapshot(out.path()), QStringList());
}

void TestVxpublishCli::verifiesAsAClientWould_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QStringList none;
    // The intact copy verifies 3 files and 1 patch, the library's.
    QTest::newRow("intact") << "" << none << 0
                            << "client's release: signature, 3 files and 1 patches verified";
    QTest::newRow("packed file changed") << "change files/readme.txt._lzma2_" << none << 1
                                         << "files/readme.txt._lzma2_ is not the file its line describes";
    QTest::newRow("packed file missing")
        << "remove files/same.txt._lzma2_" << none << 1 << "files/same.txt._lzma2_ is missing";
    QTest::newRow("patch changed")
        << "change files/lib/libx.so_1_patch_" << none << 1
        << "files/lib/libx.so_1_patch_ is missing or not the file its line describes";
    QTest::newRow("signature of another key")
        << "foreign signature" << none << 1 << "does not verify with the key";
    QTest::newRow("signature missing") << "remove vx3_client_linux_amd64.ini.sig" << none << 1
                                       << "cannot read the signature of the client's product ini";
    // Without version 1 no old file has the patch's old digest; the next row supplies r1 with
    // --from and succeeds.
    QTest::newRow("old file nowhere")
        << "drop version 1" << none << 1
        << "files/lib/libx.so_1_patch_ was not applied: no file with its old digest";
    QTest::newRow("old file from an installation") << "drop version 1" << QStringList{"--from", path("r1")}
                                                   << 0 << "signature, 3 files and 1 patches verified";
    QTest::newRow("signed ini with a wrong digest")
        << "resign wrong digest" << none << 1 << "files/same.txt._lzma2_ is not the file its line describes";
    QTest::newRow("signed ini with a six-field patch line")
        << "resign six fields" << none << 1 << "the patch line lib/libx.so_1_patch_ does not have 5 fields";
    QTest::newRow("patch for the wrong old file")
        << "resign wrong old" << none << 1 << "files/lib/libx.so_1_patch_ does not apply: kChecksumMismatch";
    // This row changes the version verified, not the files.
    QTest::newRow("version never published") << "verify 9" << none << 1 << "/9 holds no release";
}

void TestVxpublishCli::verifiesAsAClientWould()
{
    QFETCH(QString, damage);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QTemporaryDir out;
    // Each row damages its own copy of "published".
    copyPublished(out.path());
    const QString v2 = out.filePath("2");
    QString version = "2";
    if (damage.startsWith("change ")) {
        QFile f(v2 + "/" + damage.mid(7));
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray data = f.readAll();
        // Flips bit 0x20 of the middle byte, changing the content but not the size.
        data[data.size() / 2] = char(data[data.size() / 2] ^ 0x20);
        QVERIFY(f.seek(0));
        f.write(data);
    } else if (damage.startsWith("remove ")) {
        QVERIFY(QFile::remove(v2 + "/" + damage.mid(7)));
    } else if (damage == "foreign signature") {
        // A second key pair signs the unpacked ini, so the version's signature comes from a key
        // other than key.pub.
        QTemporaryDir keys;
        QCOMPARE(run(VXSIGN, {"keygen", keys.filePath("other.priv"), keys.filePath("other.pub")}).exitCode,
                 0);
        const QString ini = v2 + "/vx3_client_linux_amd64.ini";
        QCOMPARE(run(VXPATCH, {"unpack", ini + "._lzma2_", ini}).exitCode, 0);
        QCOMPARE(run(VXSIGN, {"sign", keys.filePath("other.priv"), ini}).exitCode, 0);
        QVERIFY(QFile::remove(ini));
    } else if (damage == "drop version 1") {
        QVERIFY(QDir(out.filePath("1")).removeRecursively());
    } else if (damage == "resign wrong digest") {
        resign(v2, [](QByteArray ini) {
            // The first character of same.txt's value becomes '1' if it was '0' and '0' otherwise,
            // so the line stays well-formed but no longer describes the file.
            const int line = ini.indexOf("same.txt._lzma2_=") + int(strlen("same.txt._lzma2_="));
            ini[line] = ini[line] == '0' ? '1' : '0';
            return ini;
        });
    } else if (damage == "resign six fields") {
        resign(v2, [](QByteArray ini) {
            // "::extra" goes just before the end of the library's patch line, giving it a sixth
            // field.
            const int end = ini.indexOf('\n', ini.indexOf("libx.so_1_patch_="));
            return ini.insert(end, "::extra");
        });
    } else if (damage == "resign wrong old") {
        // The patch claims to apply to the same file of version 1, not to the library.
        const QByteArray sameDigest = QCryptographicHash::hash("same", QCryptographicHash::Sha512).toHex();
        resign(v2, [sameDigest](QByteArray ini) {
            const int line = ini.indexOf("libx.so_1_patch_=");
            // Skips two "::" separators from the start of the patch line to reach the old digest,
            // then replaces 128 characters there, the length of a hex SHA-512 digest, with the
            // digest of "same".
            const int oldDigest = ini.indexOf("::", ini.indexOf("::", line) + 2) + 2;
            return ini.replace(oldDigest, 128, sameDigest);
        });
        QDir(out.path()).mkpath("inst/lib");
        // An installation whose lib/libx.so holds r1's same.txt, which now matches the line's old
        // digest, so the patch is tried on the wrong bytes and its checksum fails.
        QVERIFY(QFile::copy(path("r1/same.txt"), out.filePath("inst/lib/libx.so")));
        options << "--from" << out.filePath("inst");
    } else if (damage == "verify 9") {
        version = "9";
    }
    // Taken after the damage, so only changes made by verify itself would show.
    const QStringList before = snapshot(out.path());
    const Result result =
        run(VXPUBLISH, QStringList{"verify", out.path(), version, "--key", path("key.pub")} + options);
    QCOMPARE(result.exitCode, exitCode);
    // A successful verify reports on standard output, a failing one on standard error.
    QVERIFY2(result.errors.contains(message) || (exitCode == 0 && result.output.contains(message)),
             qPrintable(result.errors + result.output));
    // Verifying changes nothing.
    QCOMPARE(snapshot(out.path()), before);
}

void TestVxpublishCli::tellsWhatAClientWouldFetch()
{
    // An empty installation must fetch everything.
    QTemporaryDir empty;
    const Result result =
        run(VXPUBLISH, {"verify", path("published"), "2", "--key", path("key.pub"), "--from", path("r1"),
                        "--from", path("r2"), "--from", empty.path()});
    QCOMPARE(result.exitCode, 0);
    const auto size = [this](const QString &file) {
        return QFileInfo(path("published/2/files/" + file)).size();
    };
    // The full download is the three packed files of version 2 together.
    const qint64 full = size("readme.txt._lzma2_") + size("same.txt._lzma2_") + size("lib/libx.so._lzma2_");
    const QString line =
        "%1: for the client's release a client would fetch %2 of 3 files (%3 as patches), %4 "
        "bytes; a full download is %5 bytes";
    // r1 needs 2 of 3 files, the library as its patch and readme.txt packed, since same.txt is
    // unchanged; r2 already is the release and fetches nothing; the empty directory fetches all 3
    // at the full size.
    QVERIFY2(result.output.contains(line.arg(path("r1"))
                                        .arg(2)
                                        .arg(1)
                                        .arg(size("lib/libx.so_1_patch_") + size("readme.txt._lzma2_"))
                                        .arg(full)),
             qPrintable(result.output));
    QVERIFY2(result.output.contains(line.arg(path("r2")).arg(0).arg(0).arg(0).arg(full)),
             qPrintable(result.output));
    QVERIFY2(result.output.contains(line.arg(empty.path()).arg(3).arg(0).arg(full).arg(full)),
             qPrintable(result.output));
}

void TestVxpublishCli::movesOneChannel_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::addColumn<UpdateVersions>("versions");

    // The answer each row starts from, written by "versions" in the test function: stable and beta
    // both at version 1.
    const UpdateVersions before{{"stable", qMakePair(QString("1"), QString("3.0.1"))},
                                {"beta", qMakePair(QString("1"), QString("3.0.1-beta"))}};
    UpdateVersions betaMoved = before;
    betaMoved["beta"] = qMakePair(QString("2"), QString("3.0.2-beta"));
    UpdateVersions alphaAdded = before;
    alphaAdded["alpha"] = qMakePair(QString("2"), QString("2"));

    QTest::newRow("beta moves, stable stays") << ""
                                              << "beta=2:3.0.2-beta" << 0 << QString() << betaMoved;
    QTest::newRow("alpha added, display defaults") << ""
                                                   << "alpha=2" << 0 << QString() << alphaAdded;
    // Refusals: a version holding no client's release, a client release that fails verification,
    // no earlier answer, an unknown channel; each leaves the answer as it was.
    QTest::newRow("version never published") << ""
                                             << "stable=7" << 1 << "/7 holds no client's release" << before;
    QTest::newRow("version that fails verification")
        << "damage"
        << "stable=2" << 1 << "version 2 does not verify; stable is not moved" << before;
    QTest::newRow("version with the updater only")
        << "updater only"
        << "stable=3" << 1 << "/3 holds no client's release" << before;
    QTest::newRow("no answer yet") << "no answer"
                                   << "stable=2" << 1 << "vxpublish versions writes the first answer"
                                   << UpdateVersions();
    QTest::newRow("unknown channel") << ""
                                     << "nightly=2" << 2 << "NAME one of stable, beta, alpha" << before;
}

void TestVxpublishCli::movesOneChannel()
{
    QFETCH(QString, setup);
    QFETCH(QString, channel);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(UpdateVersions, versions);

    QTemporaryDir out;
    // Each row moves channels against its own copy of the published tree.
    copyPublished(out.filePath("tree"));
    const QString answer = out.filePath("vx3-client-2");
    if (setup != "no answer")
        QCOMPARE(run(VXPUBLISH,
                     {"versions", answer, "--channel", "stable=1:3.0.1", "--channel", "beta=1:3.0.1-beta"})
                     .exitCode,
                 0);
    // Removing a packed file makes version 2 fail verification.
    if (setup == "damage")
        QVERIFY(QFile::remove(out.filePath("tree/2/files/readme.txt._lzma2_")));
    // Version 3 then holds only the updater's release of r1.
    if (setup == "updater only")
        QCOMPARE(run(VXPUBLISH, publishArgs(path("r1"), "3", out.filePath("tree"), {"--updater"})).exitCode,
                 0);
    // The answer's bytes before the run, empty when none was written.
    const QByteArray written = readAll(answer);

    const Result result =
        run(VXPUBLISH, {"channel", answer, out.filePath("tree"), channel, "--key", path("key.pub")});
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.errors.contains(message), qPrintable(result.errors));
    if (exitCode != 0) {
        // A refused move leaves the answer byte for byte, and nothing beside the tree and the
        // answer.
        QCOMPARE(readAll(answer), written);
        const QStringList left =
            setup == "no answer" ? QStringList{"tree"} : QStringList{"tree", "vx3-client-2"};
        QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), left);
        return;
    }
    VersionsResult decoded;
    QVERIFY(parseVersions(readAll(answer), &decoded));
    QCOMPARE(toUpdateVersions(decoded), versions);
}

// The shell blocks of docs/publishing.md, run one after another in an empty directory.
void TestVxpublishCli::walkthroughRunsAsDocumented()
{
    QFile doc(PUBLISHING_DOC);
    QVERIFY(doc.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(doc.readAll());
    QStringList blocks;
    // Non-greedy with dot matching newlines, so each capture ends at its own closing fence and
    // holds one block's text.
    QRegularExpressionMatchIterator it =
        QRegularExpression("```sh\n(.*?)```", QRegularExpression::DotMatchesEverythingOption)
            .globalMatch(text);
    while (it.hasNext())
        blocks << it.next().captured(1);
    // At least six shell blocks must be found; fewer fail the test before anything runs.
    QVERIFY(blocks.size() >= 6);

    QTemporaryDir work;
    QProcess shell;
    shell.setWorkingDirectory(work.path());
    // Both streams go into one output, which the failure message shows whole.
    shell.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The tool directories come first on PATH, so the document's bare tool names run the built
    // tools.
    environment.insert("PATH", QStringList{TOOL_DIRS, environment.value("PATH")}.join(':'));
    shell.setProcessEnvironment(environment);
    // All blocks run as one script in an empty directory, so variables and files carry from block
    // to block; -e, -u and pipefail stop at the first failing command, unset variable or failing
    // pipeline stage.
    shell.start("bash", {"-euo", "pipefail", "-c", blocks.join('\n')});
    QVERIFY(shell.waitForFinished(300000));
    const QString output = QString::fromLocal8Bit(shell.readAll());
    QVERIFY2(shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0, qPrintable(output));

    // What the walkthrough promises: a patch, the dropped directory deleted, both
    // products uploaded, stable moved.
    QVERIFY2(output.contains(
                 "client-100: for the client's release a client would fetch 2 of 2 files (1 as patches)"),
             qPrintable(output));
    // data/levels is the directory the walkthrough's release drops, listed with 2 as in
    // deletesWhatTheReleaseDropped.
    QCOMPARE(iniSection(work.filePath("webroot/101"), "delete"), QStringList{"data/levels=2"});
    QVERIFY(QFileInfo::exists(work.filePath("webroot/101/update_linux_amd64.ini.sig")));
    VersionsResult decoded;
    QVERIFY(parseVersions(readAll(work.filePath("version-server/vx3-client-2")), &decoded));
    QCOMPARE(toUpdateVersions(decoded),
             (UpdateVersions{{"stable", qMakePair(QString("101"), QString("1.0.1"))},
                             {"beta", qMakePair(QString("101"), QString("1.0.1-beta"))}}));
}

QTEST_GUILESS_MAIN(TestVxpublishCli)
#include "testvxpublishcli.moc"
