/*
 * Checks FileBytes, which opens a file by path and exposes its bytes through Data() and Size().
 * Every case writes its input into a temporary directory, calls Open with the locally encoded path
 * and compares the exposed bytes with what was written. A second test shrinks the file after Open
 * and still expects the original bytes.
 */
#include "filebytes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace vxpatch;

namespace {

// The i / 4096 term shifts the sequence every 4096 bytes, so any two 4096-byte spans of the result
// differ and a span served from the wrong offset does not compare equal.
QByteArray pattern(int size)
{
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char(i * 31 + i / 4096);
    return content;
}

// After a failed Open the test expects this to give an empty array, which the comparison at the
// end of each row relies on.
QByteArray bytesOf(const FileBytes &file)
{
    return QByteArray(reinterpret_cast<const char *>(file.Data()), int(file.Size()));
}

} // namespace

class TestFileBytes : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every row, so a directory that could not be created fails the row before any
    // file is written.
    void init() { QVERIFY(m_dir.isValid()); }
    void readsWholeRegularFiles_data();
    void readsWholeRegularFiles();
    void keepsItsBytesWhenTheFileShrinks_data();
    void keepsItsBytesWhenTheFileShrinks();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    bool write(const QString &name, const QByteArray &content) const
    {
        QFile file(path(name));
        // Succeeds only when every byte was written; Truncate clears any earlier content under the
        // same name.
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
    }

    QTemporaryDir m_dir;
};

void TestFileBytes::readsWholeRegularFiles_data()
{
    QTest::addColumn<QString>("name"); // "dir" is a directory, "missing" does not exist
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("opens");

    QTest::newRow("one byte") << "one" << QByteArray("x") << true;
    QTest::newRow("many pages") << "pages" << pattern(64 * 4096 + 17) << true;
    // A zero-length file is expected to be refused, just like a directory or a missing path.
    QTest::newRow("empty file") << "empty" << QByteArray() << false;
    QTest::newRow("directory") << "dir" << QByteArray() << false;
    QTest::newRow("missing") << "missing" << QByteArray() << false;
}

void TestFileBytes::readsWholeRegularFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, opens);

    if (name == "dir")
        QVERIFY(QDir(m_dir.path()).mkpath(name));
    else if (name != "missing")
        QVERIFY(write(name, content));
    FileBytes file;
    QCOMPARE(file.Open(QFile::encodeName(path(name)).constData()), opens);
    QCOMPARE(bytesOf(file), opens ? content : QByteArray());
}

void TestFileBytes::keepsItsBytesWhenTheFileShrinks_data()
{
    QTest::addColumn<int>("keep"); // bytes left in the file after it was opened

    QTest::newRow("emptied") << 0;
    QTest::newRow("cut inside a page") << 10 * 4096 + 100;
}

// Another process may shorten an input while it is patched; mapped pages
// beyond the new end would raise SIGBUS where they are touched.
void TestFileBytes::keepsItsBytesWhenTheFileShrinks()
{
    QFETCH(int, keep);

    const QByteArray content = pattern(64 * 4096);
    QVERIFY(write("input", content));
    FileBytes file;
    QVERIFY(file.Open(QFile::encodeName(path("input")).constData()));
    // Shrinks the file under the open FileBytes; the comparison then needs the bytes exposed by
    // Open to stay readable and unchanged.
    QVERIFY(QFile::resize(path("input"), keep));
    QCOMPARE(bytesOf(file), content);
}

QTEST_APPLESS_MAIN(TestFileBytes)
#include "testfilebytes.moc"
