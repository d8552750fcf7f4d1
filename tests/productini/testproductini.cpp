/*
 * Checks that the file, patch and command lines of the product ini keep every field when written
 * through QSettings and read back, and that the parsers refuse values with the wrong number of
 * fields. Each round-trip row writes one line with its value() in one QSettings scope, then
 * reopens the file and parses it with the matching parse(). The last test checks the fixed ini
 * names, product types and patch key names.
 */
#include "productini/productini.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// The lines the publisher formats are the lines the updater parses, through
// the ini file that lies between them.
class TestProductIni : public QObject
{
    Q_OBJECT
private slots:
    void linesSurviveTheIniFile_data();
    void linesSurviveTheIniFile();
    void refusesMalformedValues_data();
    void refusesMalformedValues();
    void names();
};

void TestProductIni::linesSurviveTheIniFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("fields"); // the line's fields in declaration order
    // Two distinct 128-character strings stand in the hash fields, so a swapped hash would show.
    const QString d1(128, 'a');
    const QString d2(128, 'b');
    QTest::newRow("plain file") << "file" << QStringList{"readme.txt", d1, "1234"};
    QTest::newRow("packed file") << "file"
                                 << QStringList{"lib/libx.so._lzma2_", d1, "50", d2, "9000", "lib/libx.so"};
    // The name has a space and a semicolon, both of which the ini format must quote to keep.
    QTest::newRow("file with spaces and a semicolon") << "file" << QStringList{"docs/a b;c.txt", d1, "0"};
    QTest::newRow("patch") << "patch"
                           << QStringList{"lib/libx.so_1_patch_", d1, "800", d2, "8900", "lib/libx.so"};
    // An empty third field means no arguments and must read back as "".
    QTest::newRow("command without arguments") << "command" << QStringList{"setup.sh", "linux64", ""};
    QTest::newRow("command with arguments")
        << "command" << QStringList{"setup.sh", "linux32::linux64", "--quiet::--force"};
}

void TestProductIni::linesSurviveTheIniFile()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, fields);
    QTemporaryDir dir;
    const QString path = dir.filePath("product.ini");
    const QString name = fields[0];
    {
        QSettings ini(path, QSettings::IniFormat);
        ini.beginGroup(kind == "command" ? kPostInstallSection : "files");
        if (kind == "file") {
            // For a three-field row fields.value() gives empty strings and zero sizes, and the
            // line counts as packed only with all six fields.
            FileLine line{name,
                          fields[1],
                          fields[2].toULongLong(),
                          fields.value(3),
                          fields.value(4).toULongLong(),
                          fields.value(5),
                          fields.size() == 6};
            ini.setValue(name, line.value());
        } else if (kind == "patch") {
            PatchLine line{name,     fields[1], fields[2].toULongLong(), fields[3], fields[4].toULongLong(),
                           fields[5]};
            ini.setValue(name, line.value());
        } else {
            // An empty field must give an empty list, since splitting "" would give one empty
            // argument.
            CommandLine line{name, fields[1].split("::"),
                             fields[2].isEmpty() ? QStringList() : fields[2].split("::")};
            ini.setValue(name, line.value());
        }
    }
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(kind == "command" ? kPostInstallSection : "files");
    // Exactly one key: the written line must not have been split into several.
    QCOMPARE(ini.allKeys(), QStringList{name});
    QStringList read;
    if (kind == "file") {
        FileLine line;
        QVERIFY(FileLine::parse(name, ini.value(name).toString(), line));
        read << line.name << line.hash << QString::number(line.size);
        // Only a packed line carries the three installed fields, so read has as many entries as
        // fields in both cases.
        if (line.isPacked())
            read << line.installedHash << QString::number(line.installedSize) << line.installedPath;
    } else if (kind == "patch") {
        PatchLine line;
        QVERIFY(PatchLine::parse(name, ini.value(name).toString(), line));
        read << line.name << line.hash << QString::number(line.size) << line.oldHash
             << QString::number(line.oldSize) << line.installedPath;
    } else {
        CommandLine line;
        QVERIFY(CommandLine::parse(name, ini.value(name).toStringList(), line));
        read << line.program << line.operatingSystems.join("::") << line.arguments.join("::");
        // The test expects 1 for both command rows' system lists, against 2 for the list in
        // names().
        QCOMPARE(line.runsHere(), 1);
    }
    QCOMPARE(read, fields);
}

void TestProductIni::refusesMalformedValues_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    QTest::newRow("file with one field") << "file"
                                         << "abc";
    QTest::newRow("file with three fields") << "file"
                                            << "a::1::b";
    QTest::newRow("file with six fields") << "file"
                                          << "a::1::b::2::c::d";
    QTest::newRow("patch with four fields") << "patch"
                                            << "a::1::b::2";
    // A "::" inside a field adds a field, so such a value has six and must be refused.
    QTest::newRow("patch with six fields (a name with ::)") << "patch"
                                                            << "a::1::b::2::c::d";
}

void TestProductIni::refusesMalformedValues()
{
    QFETCH(QString, kind);
    QFETCH(QString, value);
    if (kind == "file") {
        FileLine line;
        QVERIFY(!FileLine::parse("x", value, line));
    } else {
        PatchLine line;
        // The key has the form patchName() gives.
        QVERIFY(!PatchLine::parse("x_1_patch_", value, line));
    }
}

void TestProductIni::names()
{
    QCOMPARE(productIniName(true), QString("vx3_client_linux_amd64.ini"));
    QCOMPARE(productIniName(false), QString("update_linux_amd64.ini"));
    QCOMPARE(productType("client"), QString("client_linux_amd64"));
    // What patchName() produces must be recognised as a patch key.
    QVERIFY(isPatchKey(patchName("lib/libx.so", 2)));
    QCOMPARE(patchName("lib/libx.so", 2), QString("lib/libx.so_2_patch_"));
    CommandLine other;
    QVERIFY(CommandLine::parse("x", {"win32::mac::Linux64::linux64"}, other));
    QCOMPARE(other.runsHere(), 2);
    // An empty value list is refused.
    QVERIFY(!CommandLine::parse("x", {}, other));
}

QTEST_APPLESS_MAIN(TestProductIni)
#include "testproductini.moc"
