/*
 * Tests the signature and digest checker against files signed by the OpenSSL command line, using
 * RSA key pairs made fresh in a temporary directory at the start of the run. initTestCase
 * registers the crypto and writes two pairs, good and other, each as a PEM private key and a DER
 * public key; every verification is done against good.der. Signature rows sign product.ini, may
 * damage the content or the signature, and expect a verdict plus a matching debug line. Digest
 * rows give CheckSigFunc an expected SHA-512 hex string instead of a key, and the task test checks
 * the order of signals from CheckSignatureTaskSpecification and the state and progress it ends in.
 */
#include "pipeline/checksigfunc.h"
#include "pipeline/checksignaturetaskspecification.h"
#include "pipeline/crypt_exception.h"
#include "pipeline/crypto.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Signatures are made by OpenSSL's command line with key pairs generated for this run, so
// the verifier is checked against an independent implementation of RSASSA-PSS.
class TestCheckSignature : public QObject
{
    Q_OBJECT

private slots:
    // Must run before the other tests: the key pairs written here are read by all of them.
    void initTestCase();

    void verifiesSignatures_data();
    void verifiesSignatures();
    void reportsMissingSignatureFile();
    void rejectsMalformedKey();
    void builtinKeyIsA1024BitPublicKey();

    void comparesDigests_data();
    void comparesDigests();

    void taskReportsVerdictInOrder_data();
    void taskReportsVerdictInOrder();

private:
    // openssl runs with this directory as its working directory, so a bare name passed to openssl
    // and to these helpers names the same file.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Returns an empty array when the file can't be opened, so to a caller a missing file looks
    // the same as an empty one.
    QByteArray readAll(const QString &name) const;
    void writeFile(const QString &name, const QByteArray &content) const;
    void runOpenssl(const QStringList &args) const;
    void makeKeyPair(const QString &base) const;
    // Signs file into file.sig with RSASSA-PSS over SHA-1 and the given salt length.
    void sign(const QString &file, const QString &keyBase, int saltLength) const;

    // Lives as long as the test object, so the keys from initTestCase last for every test
    // function; tests that reuse a file name overwrite that file.
    QTemporaryDir m_dir;
};

QByteArray TestCheckSignature::readAll(const QString &name) const
{
    QFile f(path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TestCheckSignature::writeFile(const QString &name, const QByteArray &content) const
{
    QFile f(path(name));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), qint64(content.size()));
}

void TestCheckSignature::runOpenssl(const QStringList &args) const
{
    QProcess p;
    // Relative names in args, such as good.pem or product.ini.sig, resolve inside m_dir.
    p.setWorkingDirectory(m_dir.path());
    p.start("openssl", args);
    // Allows 60 seconds; key generation is the slowest call made here.
    QVERIFY2(p.waitForFinished(60000), qPrintable(args.join(' ')));
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
             qPrintable(args.join(' ') + ": " + p.readAllStandardError()));
}

void TestCheckSignature::makeKeyPair(const QString &base) const
{
    // Writes a 1024-bit private key in PEM, then exports its public half as a PKCS#1 RSAPublicKey
    // in DER, the form that CheckSigFunc and importKey take as a key.
    runOpenssl({"genrsa", "-out", base + ".pem", "1024"});
    runOpenssl({"rsa", "-in", base + ".pem", "-RSAPublicKey_out", "-outform", "DER", "-out", base + ".der"});
}

void TestCheckSignature::sign(const QString &file, const QString &keyBase, int saltLength) const
{
    // With a 1024-bit key the signature is 128 bytes; the salt length is passed through so that
    // rows can sign with a salt the verifier does not expect.
    runOpenssl({"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                QString("rsa_pss_saltlen:%1").arg(saltLength), "-sign", keyBase + ".pem", "-out",
                file + ".sig", file});
}

void TestCheckSignature::initTestCase()
{
    QVERIFY(m_dir.isValid());
    registerCrypto();
    makeKeyPair("good");
    makeKeyPair("other");
    // 140 bytes is the DER length the built-in key has too (see builtinKeyIsA1024BitPublicKey), so
    // the generated public key has the same form.
    QCOMPARE(readAll("good.der").size(), 140);
}

void TestCheckSignature::verifiesSignatures_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("signingKey");
    QTest::addColumn<int>("saltLength");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("pass");
    QTest::addColumn<QString>("debugLine");

    // The content must be at least six bytes long, because the content damage flips byte 5; this
    // ini is 25 bytes.
    const QByteArray ini = "[client]\nupdate=0123::42\n";
    // Salt length 8 verifies and 20 does not. Rows that expect failure without a fixed verdict
    // match only the "RSA check" prefix, so either a false verdict or a caught exception satisfies
    // them. A signature cut to 127 bytes must make the verifier throw, and the exception is caught
    // and logged.
    QTest::newRow("valid") << ini << "good" << 8 << "" << true << "^RSA check true$";
    QTest::newRow("empty file") << QByteArray() << "good" << 8 << "" << true << "^RSA check true$";
    // A body of several megabytes whose size is 17 bytes past a power-of-two multiple, so the
    // whole file, not just its start, is hashed.
    QTest::newRow("large file") << QByteArray(3 * 1024 * 1024 + 17, 'x') << "good" << 8 << "" << true
                                << "^RSA check true$";
    QTest::newRow("other key") << ini << "other" << 8 << "" << false << "^RSA check";
    QTest::newRow("salt length 20") << ini << "good" << 20 << "" << false << "^RSA check";
    QTest::newRow("flipped content bit") << ini << "good" << 8 << "content" << false << "^RSA check false$";
    QTest::newRow("flipped signature bit") << ini << "good" << 8 << "signature" << false << "^RSA check";
    QTest::newRow("truncated signature")
        << ini << "good" << 8 << "truncate" << false << "^RSA check failed, caught exception";
}

void TestCheckSignature::verifiesSignatures()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, signingKey);
    QFETCH(int, saltLength);
    QFETCH(QString, damage);
    QFETCH(bool, pass);
    QFETCH(QString, debugLine);

    writeFile("product.ini", content);
    sign("product.ini", signingKey, saltLength);
    // Checked before any damage, so that index 64 and left(127) act on a complete signature.
    QCOMPARE(readAll("product.ini.sig").size(), 128);
    if (damage == "content") {
        QByteArray changed = content;
        // Flips the lowest bit of byte 5. The signature then covers other content and is otherwise
        // well formed, so the verdict is a plain false rather than an exception.
        changed[5] = char(changed[5] ^ 0x01);
        writeFile("product.ini", changed);
    } else if (damage == "signature") {
        QByteArray sig = readAll("product.ini.sig");
        sig[64] = char(sig[64] ^ 0x10);
        writeFile("product.ini.sig", sig);
    } else if (damage == "truncate") {
        writeFile("product.ini.sig", readAll("product.ini.sig").left(127));
    }

    // ignoreMessage both keeps the expected debug line out of the output and fails the test if
    // that line is never logged.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(debugLine));
    // An empty digest together with a key selects signature verification, with the signature read
    // from the file's path plus ".sig".
    CheckSigFunc func(path("product.ini"), QString(), readAll("good.der"));
    QCOMPARE(func.run(), pass);
}

void TestCheckSignature::reportsMissingSignatureFile()
{
    writeFile("unsigned.ini", "[a]\n");
    // Makes sure no signature is left in the shared directory from another test.
    QFile::remove(path("unsigned.ini.sig"));
    const QString sigPath = path("unsigned.ini.sig");

    CheckSigFunc func(path("unsigned.ini"), QString(), readAll("good.der"));
    QSignalSpy messages(&func, &ASyncFunc::message);
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression("^RSA check failed, could not read .*unsigned\\.ini\\.sig\"$"));
    QVERIFY(!func.run());
    QCOMPARE(messages.count(), 1);
    // Exactly one user-facing message, naming the full signature path, beside the debug line
    // ignored above.
    QCOMPARE(messages.at(0).at(0).toString(), QString("Could not open file %1 for reading").arg(sigPath));
}

void TestCheckSignature::rejectsMalformedKey()
{
    // Same length as a real key, and every byte is the DER SEQUENCE tag, so parsing can start but
    // cannot produce a key.
    const QByteArray garbage(140, '\x30');
    RsaKey key;
    try {
        importKey(key, reinterpret_cast<const unsigned char *>(garbage.constData()), garbage.size());
        QFAIL("garbage key imported");
    } catch (const crypt_exception &e) {
        QVERIFY2(QByteArray(e.what()).startsWith("rsa_import: "), e.what());
        QVERIFY(qstrlen(e.what()) > qstrlen("rsa_import: "));
    }
    // A failed import must leave the key unloaded.
    QVERIFY(!key.isLoaded());
}

void TestCheckSignature::builtinKeyIsA1024BitPublicKey()
{
    QCOMPARE(builtinPublicKeyLength(), std::size_t(140));
    RsaKey key;
    importKey(key, builtinPublicKey(), builtinPublicKeyLength());
    QCOMPARE(key.get()->type, int(PK_PUBLIC));
    // ltc_mp is LibTomCrypt's math descriptor; the built-in key must be a public key with a
    // 1024-bit modulus.
    QCOMPARE(ltc_mp.count_bits(key.get()->N), 1024);
}

void TestCheckSignature::comparesDigests_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected"); // "lower", "upper", "other" or a literal digest
    QTest::addColumn<bool>("pass");

    // Sizes around the reader's chunk size catch a lost or repeated chunk.
    const QByteArray big = QByteArray("0123456789abcdef").repeated(16384 * 3 + 7);
    // "short" drops the last two hex digits, so a prefix of the right digest must not pass.
    QTest::newRow("lower-case digest") << QByteArray("payload") << "lower" << true;
    QTest::newRow("upper-case digest") << QByteArray("payload") << "upper" << true;
    QTest::newRow("empty file") << QByteArray() << "lower" << true;
    QTest::newRow("several chunks") << big << "lower" << true;
    QTest::newRow("several chunks, last byte differs") << big << "other" << false;
    QTest::newRow("truncated digest") << QByteArray("payload") << "short" << false;
}

void TestCheckSignature::comparesDigests()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    QFETCH(bool, pass);

    writeFile("data.bin", content);
    QByteArray reference = content;
    if (expected == "other")
        reference[reference.size() - 1] = char(reference.back() ^ 1);
    // toHex gives 128 lower-case hex digits.
    QString digest = QCryptographicHash::hash(reference, QCryptographicHash::Sha512).toHex();
    if (expected == "upper")
        digest = digest.toUpper();
    if (expected == "short")
        digest.chop(2);

    // A digest with an empty key selects digest comparison instead of signature verification.
    CheckSigFunc func(path("data.bin"), digest, QByteArray());
    QSignalSpy messages(&func, &ASyncFunc::message);
    QCOMPARE(func.run(), pass);
    // Digest comparison sends no user message, whether or not the digests match.
    QCOMPARE(messages.count(), 0);
}

void TestCheckSignature::taskReportsVerdictInOrder_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<bool>("rightDigest");
    QTest::addColumn<bool>("failOnMismatch");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("endState");

    // %1 is replaced by the checked file's path before the events are compared.
    const QString failed = "message:Signature check failed for %1";
    const QString missing = "message:Could not open file %1 for reading";
    // A missing file first reports the open failure and then the mismatch. With failOnMismatch
    // false the task still finishes after a false verdict; otherwise it is canceled and ends in
    // TASK_FAILED.
    QTest::newRow("pass") << true << true << true << QStringList{"checkDone:true", "finished"}
                          << int(TaskSpecification::TASK_FINISHED);
    QTest::newRow("mismatch, fail") << true << false << true
                                    << QStringList{failed, "checkDone:false", "canceled"}
                                    << int(TaskSpecification::TASK_FAILED);
    QTest::newRow("mismatch, finish anyway")
        << true << false << false << QStringList{failed, "checkDone:false", "finished"}
        << int(TaskSpecification::TASK_FINISHED);
    QTest::newRow("missing file") << false << true << true
                                  << QStringList{missing, failed, "checkDone:false", "canceled"}
                                  << int(TaskSpecification::TASK_FAILED);
}

void TestCheckSignature::taskReportsVerdictInOrder()
{
    QFETCH(bool, fileExists);
    QFETCH(bool, rightDigest);
    QFETCH(bool, failOnMismatch);
    QFETCH(QStringList, events);
    QFETCH(int, endState);

    const QString file = path("checked.bin");
    // Clears a file left by an earlier row, so the missing-file row really finds nothing.
    QFile::remove(file);
    if (fileExists)
        writeFile("checked.bin", "checked content");
    const QByteArray digestOf = rightDigest ? QByteArray("checked content") : QByteArray("something else");
    const QString digest = QCryptographicHash::hash(digestOf, QCryptographicHash::Sha512).toHex();

    // Weight 0.5: on success doneFrac must reach exactly 0.5, and after a failure it must be 0.
    CheckSignatureTaskSpecification task(file, digest, failOnMismatch, nullptr, 0.5);
    QStringList seen;
    connect(&task, &TaskSpecification::message, this, [&](const QString &m) { seen << "message:" + m; });
    connect(&task, &CheckSignatureTaskSpecification::checkDone, this,
            [&](bool pass, CheckSignatureTaskSpecification *t) {
                QCOMPARE(t, &task);
                seen << QString("checkDone:%1").arg(pass ? "true" : "false");
            });
    connect(&task, &TaskSpecification::finished, this, [&] { seen << "finished"; });
    connect(&task, &TaskSpecification::canceled, this, [&] { seen << "canceled"; });
    if (!events.contains("checkDone:true"))
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^Signature check failed for"));

    // execute returns while the check is still running; QTRY_VERIFY spins the event loop until the
    // state changes, so the lambdas above record the signals in the order they are sent.
    task.execute();
    QCOMPARE(task.state(), TaskSpecification::TASK_RUNNING);
    QTRY_VERIFY(task.state() != TaskSpecification::TASK_RUNNING);

    for (QString &e : events)
        e.replace("%1", file);
    QCOMPARE(seen, events);
    QCOMPARE(int(task.state()), endState);
    QCOMPARE(task.doneFrac(), endState == TaskSpecification::TASK_FINISHED ? 0.5 : 0.0);
}

QTEST_GUILESS_MAIN(TestCheckSignature)
#include "testchecksignature.moc"
