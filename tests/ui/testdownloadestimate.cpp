/*
 * Tests DownloadEstimate with a table of rows. Each row feeds a list of one-second samples through
 * addSample, then checks the rate and the whole seconds left. The same test then checks that reset
 * brings the estimate back to a zero rate and -1 seconds. The rows cover a first sample taken as
 * it is, a single stalled second, a lasting change in speed, and three inputs where no time can be
 * given.
 */
#include "ui/downloadestimate.h"

#include <QtTest>

class TestDownloadEstimate : public QObject
{
    Q_OBJECT
private slots:
    void estimates_data();
    void estimates();
};

void TestDownloadEstimate::estimates_data()
{
    // Each sample: bytes done, bytes expected, bytes of the last second.
    QTest::addColumn<QList<QList<qulonglong>>>("samples");
    QTest::addColumn<qreal>("rate");
    QTest::addColumn<qint64>("secondsLeft");
    QTest::newRow("first second counts as it is")
        << QList<QList<qulonglong>>{{100, 1000, 100}} << 100.0 << qint64(9);
    // After 100 then 0 the rate is 70, and 900 bytes left at 70 per second is 12.86 s, which comes
    // out as 13.
    QTest::newRow("one stalled second does not stop the estimate")
        << QList<QList<qulonglong>>{{100, 1000, 100}, {100, 1000, 0}} << 70.0 << qint64(13);
    // The rate is a weighted blend of the first second and the later ones: 100 * 0.343 + 1000 *
    // 0.657 = 691.3. With 6900 bytes left that is 9.98 s, which comes out as 10.
    QTest::newRow("a lasting change is followed") << QList<QList<qulonglong>>{{100, 10000, 100},
                                                                              {1100, 10000, 1000},
                                                                              {2100, 10000, 1000},
                                                                              {3100, 10000, 1000}}
                                                  << 100 * 0.343 + 1000 * 0.657 << qint64(10);
    // -1 means no estimate: nothing is left, the total is 0 (unknown), or no byte has arrived so
    // the rate is 0.
    QTest::newRow("nothing left") << QList<QList<qulonglong>>{{1000, 1000, 500}} << 500.0 << qint64(-1);
    QTest::newRow("total not known yet") << QList<QList<qulonglong>>{{500, 0, 500}} << 500.0 << qint64(-1);
    QTest::newRow("nothing received yet") << QList<QList<qulonglong>>{{0, 1000, 0}} << 0.0 << qint64(-1);
}

void TestDownloadEstimate::estimates()
{
    QFETCH(QList<QList<qulonglong>>, samples);
    QFETCH(qreal, rate);
    QFETCH(qint64, secondsLeft);
    DownloadEstimate estimate;
    for (const QList<qulonglong> &s : samples)
        estimate.addSample(s[0], s[1], s[2]);
    // The rate is a float, so it is compared within a tolerance, and the actual value is printed
    // when the check fails.
    QVERIFY2(qAbs(estimate.rate() - rate) < 1e-6, qPrintable(QString::number(estimate.rate())));
    QCOMPARE(estimate.secondsLeft(), secondsLeft);
    // The same object is reused after reset, so reset must clear every earlier sample.
    estimate.reset();
    QCOMPARE(estimate.rate(), 0.0);
    QCOMPARE(estimate.secondsLeft(), qint64(-1));
}

QTEST_APPLESS_MAIN(TestDownloadEstimate)
#include "testdownloadestimate.moc"
