#include "pipeline/filedigestqueue.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The digests of files hashed on several threads come back in the order of the
// list, each the SHA-512 of its own file, whatever the thread count.
class TestFileDigestQueue : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void digestsComeInListOrder_data();
    void digestsComeInListOrder();
    void stopsWithFilesUnread();

private:
    QTemporaryDir m_dir;
    QStringList m_paths;
    QStringList m_expected;
};

void TestFileDigestQueue::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Sizes around the read chunk and files of very different sizes, so that
    // threads finish out of order.
    const QList<int> sizes{0, 1, 65535, 65536, 65537, 3000000, 17, 1048576, 5, 700000};
    for (int i = 0; i < 40; ++i) {
        const int size = sizes[i % sizes.size()];
        QByteArray data(size, Qt::Uninitialized);
        for (int b = 0; b < size; ++b)
            data[b] = char((b * 31 + i * 7) ^ (b >> 9));
        const QString path = m_dir.filePath(QString("file%1").arg(i));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(data) == data.size());
        m_paths << path;
        m_expected << QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
    }
    // What is not hashed: no path given, a file that is not there, a directory.
    m_paths << QString() << m_dir.filePath("missing") << m_dir.path();
    m_expected << QString() << QString() << QString();
}

void TestFileDigestQueue::digestsComeInListOrder_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("one thread") << 1;
    QTest::newRow("two threads") << 2;
    QTest::newRow("more threads than files") << 100;
}

void TestFileDigestQueue::digestsComeInListOrder()
{
    QFETCH(int, threads);
    FileDigestQueue queue(m_paths, threads);
    QStringList digests;
    for (int i = 0; i < m_paths.size(); ++i)
        digests << queue.digest(i);
    QCOMPARE(digests, m_expected);
}

void TestFileDigestQueue::stopsWithFilesUnread()
{
    // A compilation that stops early leaves the rest unhashed; destruction must not
    // wait for them or leave threads using the freed queue.
    FileDigestQueue queue(m_paths + m_paths + m_paths, 2);
    QCOMPARE(queue.digest(3), m_expected[3]);
}

QTEST_GUILESS_MAIN(TestFileDigestQueue)
#include "testfiledigestqueue.moc"
