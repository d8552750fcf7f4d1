/*
 * Tests ProcessTools' start helpers: a shell script put where a program is expected records its
 * working directory and arguments, and the test waits for that record. TestLog captures log lines
 * so the case of a missing updater can be checked by its messages.
 */
#include "shell/processtools.h"
#include "testlog.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {
// A program that records its working directory and arguments, one per line, in "started.txt".
void writeRecorder(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The record is written to a temporary name and then moved, so a reader never sees half of it.
    file.write(
        "#!/bin/sh\n"
        "{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > started.tmp && mv started.tmp started.txt\n");
    file.close();
    // Without the owner execute bit the script could not be started.
    QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
}

QStringList readRecord(const QString &dir)
{
    QFile file(dir + QStringLiteral("/started.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
} // namespace

class TestProcessTools : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { TestLog::install(); }
    void init() { TestLog::clear(); }

    void startsClientScriptWithoutArguments()
    {
        QTemporaryDir dir;
        writeRecorder(dir.path() + QStringLiteral("/vx3client_runscript.sh"));
        // The script must run in the given directory with no arguments; canonicalPath matches what
        // pwd prints when links are resolved.
        ProcessTools::startVx3Client(dir.path());
        // Starting is asynchronous, so the test polls until the record appears.
        QTRY_VERIFY(!readRecord(dir.path()).isEmpty());
        QCOMPARE(readRecord(dir.path()), QStringList{QDir(dir.path()).canonicalPath()});
    }

    void startsNewUpdaterWithArgumentsInOrder()
    {
        QTemporaryDir dir;
        writeRecorder(dir.path() + QStringLiteral("/update"));
        const QStringList args = {"--clientupdate", "client_linux_amd64", "12", "#"};
        ProcessTools::startClientUpdater(dir.path(), args);
        QTRY_VERIFY(!readRecord(dir.path()).isEmpty());
        QCOMPARE(readRecord(dir.path()), QStringList{QDir(dir.path()).canonicalPath()} + args);
    }

    void missingUpdaterStartsNothing()
    {
        QTemporaryDir dir;
        // With no "update" file only a failure line is logged and nothing is started.
        ProcessTools::startClientUpdater(dir.path(), {"--clientupdate"});
        const QString path = dir.path() + QStringLiteral("/update");
        QVERIFY(TestLog::lines().contains(QStringLiteral("Failed to find \"%1\"").arg(path)));
        QVERIFY(!TestLog::lines().contains(QStringLiteral("starting \"%1\"").arg(path)));
    }
};

QTEST_GUILESS_MAIN(TestProcessTools)
#include "testprocesstools.moc"
