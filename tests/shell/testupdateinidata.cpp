/*
 * Tests UpdateIniData against the update.ini that sits beside the test executable. get reports a
 * record from group "current" only when version parses as a number, dir names an existing
 * directory and type is non-empty; vx3dir may be empty. When it fails, it writes none of its
 * outputs. modify rewrites the four keys of "current" and leaves other groups alone. modifyTempIni
 * copies a valid record into another directory with its type set to client_linux_amd64. Each test
 * starts and ends with no update.ini, and has a fresh temporary directory to act as the existing
 * dir.
 */
#include "shell/updateinidata.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// "key=value;..." into group `current` of update.ini beside the test; "@dir" stands for an existing
// directory.
void writeRecord(const QString &path, const QString &entries, const QString &existingDir)
{
    // An empty entries string sets no key, which is how the "no file" row gets an absent record.
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup("current");
    for (const QString &entry : entries.split(';', Qt::SkipEmptyParts)) {
        const int eq = entry.indexOf('=');
        // Replacing "@dir" lets a row name the existing temporary directory, or, as "@dir/gone", a
        // child of it that is never created.
        settings.setValue(entry.left(eq), QString(entry.mid(eq + 1)).replace("@dir", existingDir));
    }
    settings.endGroup();
}

} // namespace

class TestUpdateIniData : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void readsSessionRecord_data();
    void readsSessionRecord();
    void storesOnlyRequestedValues();
    void modifyKeepsOtherGroups();
    void tempIniContinuesAsClientUpdate();
    void tempIniNeedsValidRecord();

private:
    QString m_ini;
    std::unique_ptr<QTemporaryDir> m_temp;
};

void TestUpdateIniData::initTestCase()
{
    // Debug output from the code under test is switched off to keep the test log short.
    QLoggingCategory::setFilterRules("*.debug=false");
    m_ini = QCoreApplication::applicationDirPath() + "/update.ini";
    // The tests only mean something if this path is the same file UpdateIniData itself reads and
    // writes.
    QCOMPARE(UpdateIniData::iniPath(), m_ini);
}

void TestUpdateIniData::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    // Removing the file here also clears a leftover from an earlier, aborted run.
    QFile::remove(m_ini);
}

void TestUpdateIniData::cleanup()
{
    QFile::remove(m_ini);
    m_temp.reset();
}

void TestUpdateIniData::readsSessionRecord_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("vx3dir");

    QTest::newRow("complete") << "version=42;dir=@dir;vx3dir=/opt/vx3;type=client_linux_amd64" << true << 42
                              << "/opt/vx3";
    QTest::newRow("empty vx3dir is valid")
        << "version=42;dir=@dir;vx3dir=;type=client_linux_amd64" << true << 42 << "";
    // "gone" is never created, so the existence check on dir fails.
    QTest::newRow("dir deleted") << "version=42;dir=@dir/gone;type=client_linux_amd64" << false << 0 << "";
    QTest::newRow("version not a number")
        << "version=4x;dir=@dir;type=client_linux_amd64" << false << 0 << "";
    QTest::newRow("version missing") << "dir=@dir;type=client_linux_amd64" << false << 0 << "";
    // An empty type fails the record just as a missing version does.
    QTest::newRow("type empty") << "version=42;dir=@dir;type=" << false << 0 << "";
    QTest::newRow("dir empty") << "version=42;dir=;type=client_linux_amd64" << false << 0 << "";
    QTest::newRow("no file") << "" << false << 0 << "";
}

void TestUpdateIniData::readsSessionRecord()
{
    QFETCH(QString, record);
    QFETCH(bool, valid);
    QFETCH(int, version);
    QFETCH(QString, vx3dir);
    writeRecord(m_ini, record, m_temp->path());

    // These sentinels show that a failed get leaves every output pointer's target unchanged.
    int readVersion = -1;
    QString type = "untouched";
    QString dir = "untouched";
    QString readVx3dir = "untouched";
    QCOMPARE(UpdateIniData::get(&readVersion, &type, &dir, &readVx3dir), valid);
    if (!valid) {
        QCOMPARE(readVersion, -1);
        QCOMPARE(type + dir + readVx3dir, QString("untoucheduntoucheduntouched"));
        return;
    }
    QCOMPARE(readVersion, version);
    QCOMPARE(type, QString("client_linux_amd64"));
    QCOMPARE(dir, m_temp->path());
    QCOMPARE(readVx3dir, vx3dir);
}

void TestUpdateIniData::storesOnlyRequestedValues()
{
    // The arguments are version, dir, vx3dir and type, as the checks in modifyKeepsOtherGroups
    // read them back.
    UpdateIniData::modify(7, m_temp->path(), "/opt/vx3", "update_linux_amd64");
    QString type;
    QString vx3dir;
    // A null pointer skips that output and does not stop the other values from being read.
    QVERIFY(UpdateIniData::get(nullptr, &type, nullptr, &vx3dir));
    QCOMPARE(type, QString("update_linux_amd64"));
    QCOMPARE(vx3dir, QString("/opt/vx3"));
    // With every pointer null, get still checks the record and reports whether it is valid.
    QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr, nullptr));
}

void TestUpdateIniData::modifyKeepsOtherGroups()
{
    {
        QSettings settings(m_ini, QSettings::IniFormat);
        settings.setValue("Channel/beta", "true");
        settings.setValue("update/streams", 3);
        settings.setValue("current/version", 1);
    }
    // The empty vx3dir is stored as an empty value, and version 9 replaces the 1 written above.
    UpdateIniData::modify(9, m_temp->path(), "", "client_linux_amd64");
    QSettings settings(m_ini, QSettings::IniFormat);
    QCOMPARE(settings.value("Channel/beta").toString(), QString("true"));
    QCOMPARE(settings.value("update/streams").toInt(), 3);
    // QSettings reads the stored number back from the INI file as the text "9".
    QCOMPARE(settings.value("current/version").toString(), QString("9"));
    QCOMPARE(settings.value("current/dir").toString(), m_temp->path());
    QCOMPARE(settings.value("current/vx3dir").toString(), QString());
    QCOMPARE(settings.value("current/type").toString(), QString("client_linux_amd64"));
}

void TestUpdateIniData::tempIniContinuesAsClientUpdate()
{
    UpdateIniData::modify(11, m_temp->path(), "/opt/vx3", "update_linux_amd64");
    const QString target = m_temp->filePath("session");
    QVERIFY(QDir().mkdir(target));
    // The copy is written as update.ini inside the directory given here.
    UpdateIniData::modifyTempIni(target);

    QSettings copy(target + "/update.ini", QSettings::IniFormat);
    QCOMPARE(copy.value("current/version").toInt(), 11);
    QCOMPARE(copy.value("current/dir").toString(), m_temp->path());
    QCOMPARE(copy.value("current/vx3dir").toString(), QString("/opt/vx3"));
    // The type is rewritten to client_linux_amd64 even though the source record says
    // update_linux_amd64.
    QCOMPARE(copy.value("current/type").toString(), QString("client_linux_amd64"));
    // The record beside the running updater is left as it was.
    QSettings own(m_ini, QSettings::IniFormat);
    QCOMPARE(own.value("current/type").toString(), QString("update_linux_amd64"));
}

void TestUpdateIniData::tempIniNeedsValidRecord()
{
    // dir names a directory that does not exist, so the record is invalid and modifyTempIni must
    // write nothing.
    UpdateIniData::modify(11, m_temp->filePath("gone"), "/opt/vx3", "update_linux_amd64");
    UpdateIniData::modifyTempIni(m_temp->path());
    QVERIFY(!QFile::exists(m_temp->filePath("update.ini")));
}

QTEST_GUILESS_MAIN(TestUpdateIniData)
#include "testupdateinidata.moc"
