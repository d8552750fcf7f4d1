/*
 * Runs the vxsign executable at the path in VXSIGN once per data row, in a fresh temporary
 * directory filled by that row's preparation steps. It then checks the exit code, the merged
 * stdout and stderr text, the names that must not exist and the permission bits of the names that
 * must. It also checks that no name ending in a dot and six letters or digits is left. One key
 * pair is made first by initTestCase and shared by every row through the KEY and PUB placeholders.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

// vxsign as a build script runs it: every failure exits with its documented code
// and a message, key files are created private and never through what lies in the way.
class TestVxsignTool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void exitsWithItsCodes_data();
    void exitsWithItsCodes();

private:
    // Holds the key pair that initTestCase creates; it sits outside each row's directory, so the
    // absent, mode and leftover checks never see it.
    QTemporaryDir m_keys;
};

void TestVxsignTool::initTestCase()
{
    QVERIFY(m_keys.isValid());
    // QProcess::execute returns the exit code, or a negative value if the tool cannot start or
    // crashes; any non-zero result stops every row.
    QCOMPARE(QProcess::execute(VXSIGN, {"keygen", m_keys.filePath("k.priv"), m_keys.filePath("k.pub")}), 0);
}

void TestVxsignTool::exitsWithItsCodes_data()
{
    // Prepared in an empty directory: "file:NAME=TEXT", "dir:NAME", "link:NAME->TARGET",
    // "mode:NAME=OCTAL"; "KEY" and "PUB" in arguments stand for a valid key pair.
    QTest::addColumn<QStringList>("prepare");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    // What must not exist afterwards, and "NAME=OCTAL" modes of what must.
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<QStringList>("modes");

    // In these rows, exit code 2 marks unusable input or a refused overwrite, and 1 marks a failed
    // verification.
    QTest::newRow("sign an empty file")
        << QStringList{"file:ini="} << QStringList{"sign", "KEY", "ini"} << 2
        << "ini is empty; there is nothing to sign" << QStringList{"ini.sig"} << QStringList();
    QTest::newRow("sign a directory")
        << QStringList{"dir:ini"} << QStringList{"sign", "KEY", "ini"} << 2 << "ini is not a regular file"
        << QStringList{"ini.sig"} << QStringList();
    QTest::newRow("sign with an empty key")
        << QStringList{"file:ini=x", "file:empty.priv="} << QStringList{"sign", "empty.priv", "ini"} << 2
        << "empty.priv is empty; it holds no key" << QStringList{"ini.sig"} << QStringList();
    // The temporary name is a dangling link to victim; the tool must still succeed without
    // creating victim, and ini.sig must end with mode 644.
    QTest::newRow("sign beside a linked temporary name")
        << QStringList{"file:ini=x", "link:ini.sig.tmp->victim"} << QStringList{"sign", "KEY", "ini"} << 0
        << QString() << QStringList{"victim"} << QStringList{"ini.sig=644"};
    QTest::newRow("verify an empty signature")
        << QStringList{"file:ini=x", "file:ini.sig="} << QStringList{"verify", "ini", "PUB"} << 1
        << "ini.sig is empty)" << QStringList() << QStringList();
    QTest::newRow("verify a directory")
        << QStringList{"dir:ini", "file:ini.sig=x"} << QStringList{"verify", "ini", "PUB"} << 2
        << "ini is not a regular file" << QStringList() << QStringList();
    QTest::newRow("verify an empty file against a signature")
        << QStringList{"file:ini=", "file:ini.sig=0123456789"} << QStringList{"verify", "ini", "PUB"} << 1
        << "FAILED" << QStringList() << QStringList();
    // The stale file keeps mode 666 after keygen, which shows it was neither reused nor rewritten,
    // while the new private key gets 600.
    QTest::newRow("keygen beside a stale temporary file")
        << QStringList{"file:r.priv.tmp=old", "mode:r.priv.tmp=666"}
        << QStringList{"keygen", "r.priv", "r.pub"} << 0 << QString() << QStringList()
        << QStringList{"r.priv=600", "r.pub=644", "r.priv.tmp=666"};
    QTest::newRow("keygen over a private key")
        << QStringList{"file:r.priv=precious"} << QStringList{"keygen", "r.priv", "r.pub"} << 2
        << "r.priv exists already; keygen never replaces a key" << QStringList{"r.pub"}
        << QStringList{"r.priv=644"};
    QTest::newRow("keygen through a link")
        << QStringList{"link:r.priv->victim"} << QStringList{"keygen", "r.priv", "r.pub"} << 2
        << "r.priv exists already" << QStringList{"victim", "r.pub"} << QStringList();
    QTest::newRow("keygen over a public key")
        << QStringList{"file:r.pub=precious"} << QStringList{"keygen", "r.priv", "r.pub"} << 2
        << "r.pub exists already" << QStringList{"r.priv"} << QStringList{"r.pub=644"};
    QTest::newRow("unknown command") << QStringList() << QStringList{"seal", "KEY", "ini"} << 2
                                     << "usage: vxsign" << QStringList() << QStringList();
}

void TestVxsignTool::exitsWithItsCodes()
{
    QFETCH(QStringList, prepare);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QStringList, absent);
    QFETCH(QStringList, modes);

    QTemporaryDir dir;
    for (const QString &step : prepare) {
        const QString kind = step.section(':', 0, 0);
        // For "file:ini=x", kind is "file" and rest is "ini=x"; the name is then "ini" and the
        // contents "x". A step ending in "=" gives an empty file.
        const QString rest = step.section(':', 1);
        if (kind == "file") {
            QFile f(dir.filePath(rest.section('=', 0, 0)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(rest.section('=', 1).toUtf8());
            f.close();
            // Fixing prepared files at 0644 lets rows such as "r.priv=644" show that the tool left
            // an existing file's mode alone.
            QVERIFY(
                f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        } else if (kind == "dir") {
            QVERIFY(QDir(dir.path()).mkdir(rest));
        } else if (kind == "link") {
            // Makes a symbolic link named before "->" that points at the name after it; victim is
            // never created, so the link dangles.
            QVERIFY(QFile::link(dir.filePath(rest.section("->", 1)), dir.filePath(rest.section("->", 0, 0))));
        } else if (kind == "mode") {
            // The mode is parsed in base 8, so "666" becomes 0666.
            QCOMPARE(::chmod(QFile::encodeName(dir.filePath(rest.section('=', 0, 0))).constData(),
                             mode_t(rest.section('=', 1).toUInt(nullptr, 8))),
                     0);
        }
    }
    QStringList arguments;
    for (const QString &arg : args) {
        if (arg == "KEY")
            arguments << m_keys.filePath("k.priv");
        else if (arg == "PUB")
            arguments << m_keys.filePath("k.pub");
        else
            arguments << (arg == args[0] ? arg : dir.filePath(arg));
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(VXSIGN, arguments);
    QVERIFY(p.waitForFinished(60000));
    const QString text = QString::fromLocal8Bit(p.readAll());
    // The exit code is only meaningful when the process ended normally rather than by a crash.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exitCode);
    // An empty expected output is contained in any text, so rows with QString() check no message.
    // On failure the whole output is printed.
    QVERIFY2(text.contains(output), qPrintable(text));
    for (const QString &name : absent)
        QVERIFY2(!QFileInfo(dir.filePath(name)).exists() && !QFileInfo(dir.filePath(name)).isSymLink(),
                 qPrintable(name));
    for (const QString &mode : modes) {
        struct stat status;
        QCOMPARE(::lstat(QFile::encodeName(dir.filePath(mode.section('=', 0, 0))).constData(), &status), 0);
        // lstat reads the name itself, not a link target. Masking with 07777 drops the file type,
        // so 0100600 prints as "600".
        QCOMPARE(QString::number(status.st_mode & 07777, 8), mode.section('=', 1));
    }
    // No temporary file is left behind.
    const QRegularExpression temporary("\\.[A-Za-z0-9]{6}$");
    // Hidden also lists names starting with a dot. Names like r.priv.tmp do not match, since "tmp"
    // is only three characters long.
    for (const QString &name : QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System))
        QVERIFY2(!temporary.match(name).hasMatch(), qPrintable(name));
}

QTEST_GUILESS_MAIN(TestVxsignTool)
#include "testvxsigntool.moc"
