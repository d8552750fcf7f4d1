#include "ensembleapplier.h"
#include "lzmaioout.h"
#include "nginxserver.h"
#include "releaseserver.h"
#include "streams.h"
#include "treestate.h"
#include "updaterprocess.h"
#include "updatescenario.h"

#include <QDir>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>
#include <functional>
#include <memory>
#include <sys/stat.h>

// Makes a hostile input from the good one.
using Spoil = std::function<QByteArray(const QByteArray &good)>;
// An update file's hostile bytes, given the installed file of A it applies to and the good bytes.
using SpoilUpdateFile = std::function<QByteArray(const QByteArray &installedA, const QByteArray &good)>;
// The datagrams the banner server sends for each request, given the image's and the click
// page's URLs.
using BannerAnswers = std::function<QList<QByteArray>(const QByteArray &image, const QByteArray &page)>;
Q_DECLARE_METATYPE(Spoil)
Q_DECLARE_METATYPE(SpoilUpdateFile)
Q_DECLARE_METATYPE(BannerAnswers)

// The real updater meeting hostile bytes on every input it reads from outside: the product ini,
// its signature, the version server's answer, the banner server's answer and the update files
// themselves. Each run ends in bounded time with a message that says what was wrong, release A
// stays as it was, and a later run with good inputs brings it to B.
class TestHostileInputs : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void hostileProductIniLeavesInstallationUnchanged_data();
    void hostileProductIniLeavesInstallationUnchanged();
    void hostileSignatureLeavesInstallationUnchanged_data();
    void hostileSignatureLeavesInstallationUnchanged();
    void hostileUpdateFileLeavesInstallationUnchanged_data();
    void hostileUpdateFileLeavesInstallationUnchanged();
    void hostileVersionAnswerEndsRun_data();
    void hostileVersionAnswerEndsRun();
    void hostileBannerAnswerLeavesUpdateAlone_data();
    void hostileBannerAnswerLeavesUpdateAlone();

private:
    // Serves a copy of release B's server tree, changed by spoil, runs the updater of a new
    // installation of A against it and checks that the run failed with reason and left A as it
    // was; then a run for laterVersion against the good server must reach B.
    void checkRunFailsAndLaterRunSucceeds(const std::function<bool(const QString &served)> &spoil,
                                          const QString &reason, int laterVersion);
    // A run with args against the good server must end well with the installation at expected.
    void checkLaterRunReaches(const QString &dir, const QString &install, const QStringList &args,
                              const QStringList &expected);
    QString runDir() const;
    // The unpacked product ini of release B.
    QByteArray goodIni() const { return m_goodIni; }
    // The signature of data made with key; empty with m_error set when signing failed.
    QByteArray signature(const QByteArray &data, const QString &key);
    // Packs ini into served's version directory and signs it with key.
    bool publishIni(const QString &served, const QByteArray &ini, const QString &key = TESTKEY_PRIV);

    QTemporaryDir m_dir;
    UpdateScenario m_scenario{m_dir.path()};
    std::unique_ptr<NginxServer> m_good;
    QByteArray m_goodIni;
    QString m_otherKey;
    QString m_error;
};

namespace {

// The client product's ini (a literal: another file's constant may not be built yet).
const QString kIni = QStringLiteral("vx3_client_linux_amd64.ini");
const QString kSection = QStringLiteral("files");
// A file that travels whole, and a library that travels as a patch of A's.
const QString kPackedKey = QStringLiteral("docs/changes.txt._lzma2_");
const QString kPatchedPath = QStringLiteral("lib/libvxsample.so");
const QString kGzipKey = QStringLiteral("docs/changes.txt.gz");
// Keys of B's ini as written in it, a backslash standing for "/": a packed text and the
// patch of the library.
const QByteArray kNotesLine = QByteArrayLiteral("notes.txt._lzma2_");
const QByteArray kPatchLine = QByteArrayLiteral("lib\\libvxsample.so_1_patch_");
// Generous: only stops a hung run.
constexpr int kRunTimeoutMs = 600000;
constexpr quint16 kBannerPort = 2009;
// Release B published again under a version of its own, as its maker does after a broken release.
constexpr int kFixedVersion = 12;

bool runTool(const QString &program, const QStringList &args, QString *error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (process.waitForFinished(300000) && process.exitStatus() == QProcess::NormalExit &&
        process.exitCode() == 0)
        return true;
    *error = program + " " + args.join(' ') + ": " + QString::fromLocal8Bit(process.readAll());
    return false;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

// count lines of the form <6 hex digits><suffix>, one per line.
QByteArray manyLines(int count, const QByteArray &suffix)
{
    QByteArray lines;
    lines.reserve(count * (7 + suffix.size()));
    for (int i = 0; i < count; ++i)
        lines += QByteArray::number(i, 16).rightJustified(6, '0') + suffix + '\n';
    return lines;
}

// The ini's line for key in the files section, e.g. "notes.txt=<digest>::19".
QByteArray lineOf(const QByteArray &ini, const QByteArray &key)
{
    for (const QByteArray &line : ini.split('\n'))
        if (line.startsWith(key + '='))
            return line;
    qFatal("B's ini has no line %s", key.constData());
}

// A preprocessed file, a patch or any bytes, in the form the patcher's fuzz targets keep them.
QByteArray corpusFile(const QString &target, const QString &name)
{
    return readFile(QStringLiteral(FUZZ_REGRESSIONS_DIR) + "/" + target + "/" + name);
}

// The length of the varint at the start of bytes.
int varintLength(const QByteArray &bytes)
{
    int length = 0;
    while (length < bytes.size() && (uchar(bytes[length]) & 0x80))
        ++length;
    return length + 1;
}

// A whole patch for old from an input of the ensemble patch fuzz target: a 16-bit length n, n
// bytes of the target's own old file, then the uncompressed patch body; or FF FF and a whole
// patch. Either way the header carries old's checksum, so that the body is what the patcher
// meets.
QByteArray patchFromFuzzInput(const QByteArray &input, const QByteArray &old)
{
    const uchar *data = reinterpret_cast<const uchar *>(input.constData());
    const int ownOldSize = data[0] | (data[1] << 8);
    vxpatch::ByteSink patch;
    patch.WriteVarint32(vxpatch::EnsemblePatchHeader::kMagic);
    patch.WriteVarint32(vxpatch::EnsemblePatchHeader::kVersion);
    patch.WriteVarint32(vxpatch::CalculateChecksum(old.constData(), size_t(old.size())));
    if (ownOldSize == 0xFFFF) {
        // Magic, version and the old file's checksum are replaced.
        QByteArray rest = input.mid(2);
        for (int field = 0; field < 3; ++field)
            rest.remove(0, varintLength(rest));
        return QByteArray(reinterpret_cast<const char *>(patch.Data()), int(patch.Length())) + rest;
    }
    const QByteArray body = input.mid(2 + ownOldSize);
    patch.WriteVarint32(0);
    patch.WriteSizeVarint32(size_t(old.size()) * 2);
    if (!vxpatch::WriteLzma2Block(body.constData(), size_t(body.size()), patch))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(patch.Data()), int(patch.Length()));
}

// The version server's answer, in the message's wire form: licence id, then channels.
QByteArray varint(quint64 value)
{
    QByteArray bytes;
    do {
        bytes += char((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
        value >>= 7;
    } while (value);
    return bytes;
}

QByteArray lengthDelimited(int field, const QByteArray &payload)
{
    return char(field << 3 | 2) + varint(quint64(payload.size())) + payload;
}

QByteArray channel(const QByteArray &name, qint32 number, const QByteArray &display)
{
    return lengthDelimited(2, lengthDelimited(1, name) + char(2 << 3) + varint(quint64(qint64(number))) +
                                  lengthDelimited(3, display));
}

QByteArray versionsAnswer(const QByteArray &channels)
{
    return char(1 << 3) + varint(1) + channels;
}

} // namespace

void TestHostileInputs::initTestCase()
{
    QVERIFY(m_dir.isValid());
    ::umask(022);
    QVERIFY2(m_scenario.prepare(), qPrintable(m_scenario.error()));
    const QString served = m_scenario.servedDir() + "/";
    QVERIFY(copyTree(served + QString::number(UpdateScenario::kVersion),
                     served + QString::number(kFixedVersion)));
    m_good = std::make_unique<NginxServer>(m_scenario.servedDir(), m_dir.filePath("nginx"));
    QVERIFY2(m_good->start(), qPrintable(m_good->errorText()));
    const QString ini = m_dir.filePath(kIni);
    QVERIFY2(runTool(VXPATCH,
                     {"unpack",
                      m_scenario.servedDir() + "/" + QString::number(UpdateScenario::kVersion) + "/" + kIni +
                          "._lzma2_",
                      ini},
                     &m_error),
             qPrintable(m_error));
    m_goodIni = readFile(ini);
    QVERIFY(m_goodIni.contains("[files]"));
    m_otherKey = m_dir.filePath("other/release.priv");
    QDir().mkpath(m_dir.filePath("other"));
    QVERIFY2(runTool(VXSIGN, {"keygen", m_otherKey, m_dir.filePath("other/release.pub")}, &m_error),
             qPrintable(m_error));
}

void TestHostileInputs::cleanupTestCase()
{
    m_good.reset();
}

QString TestHostileInputs::runDir() const
{
    return m_dir.filePath(QString(QTest::currentTestFunction()) + "/" +
                          QString(QTest::currentDataTag()).replace(QRegularExpression("[^a-z0-9]+"), "-"));
}

bool TestHostileInputs::publishIni(const QString &served, const QByteArray &ini, const QString &key)
{
    QTemporaryDir scratch;
    const QString path = scratch.filePath(kIni);
    const QString version = served + "/" + QString::number(UpdateScenario::kVersion) + "/";
    if (!writeFile(path, ini)) {
        m_error = "cannot write " + path;
        return false;
    }
    QFile::remove(version + kIni + ".sig");
    return runTool(VXPATCH, {"pack", path, version + kIni + "._lzma2_"}, &m_error) &&
           runTool(VXSIGN, {"sign", key, path}, &m_error) &&
           QFile::copy(path + ".sig", version + kIni + ".sig");
}

QByteArray TestHostileInputs::signature(const QByteArray &data, const QString &key)
{
    QTemporaryDir scratch;
    const QString path = scratch.filePath("signed");
    if (!writeFile(path, data) || !runTool(VXSIGN, {"sign", key, path}, &m_error))
        return QByteArray();
    return readFile(path + ".sig");
}

void TestHostileInputs::checkRunFailsAndLaterRunSucceeds(
    const std::function<bool(const QString &served)> &spoil, const QString &reason, int laterVersion)
{
    const QString dir = runDir();
    const QString served = dir + "/served";
    QVERIFY(copyTree(m_scenario.servedDir(), served));
    QVERIFY2(spoil(served), qPrintable(m_error));
    NginxServer hostile(served, dir + "/nginx");
    QVERIFY2(hostile.start(), qPrintable(hostile.errorText()));

    const QString install = m_scenario.installA(dir);
    const QStringList before = treeState(install);
    const QStringList expected = m_scenario.expectedB(install);
    UpdaterProcess updater(dir, hostile.url(""));
    const UpdaterProcess::Outcome outcome =
        updater.run(install + "/update", UpdateScenario::clientUpdateArgs(), kRunTimeoutMs);
    QVERIFY(explained(outcome == UpdaterProcess::Outcome::Cancelled, updater));
    QVERIFY(explained(updater.details().contains(reason), updater, "no " + reason));
    // Skipped lines are told one by one only up to a screenful.
    QVERIFY(explained(updater.details().count("invalid line in section files") <= 20, updater));
    // The session record stays for the next run; nothing else has changed.
    const QStringList afterFault = treeState(install, {"update.ini"});
    QVERIFY(explained(afterFault == before, updater, treeDiff(afterFault, before)));

    checkLaterRunReaches(dir, install, UpdateScenario::clientUpdateArgs(laterVersion), expected);
}

void TestHostileInputs::checkLaterRunReaches(const QString &dir, const QString &install,
                                             const QStringList &args, const QStringList &expected)
{
    UpdaterProcess later(dir, m_good->url(""));
    QVERIFY(explained(later.run(install + "/update", args, kRunTimeoutMs) == UpdaterProcess::Outcome::Exited,
                      later));
    QVERIFY(explained(later.exitCode() == 0, later));
    const QStringList after = treeState(install);
    QVERIFY(explained(after == expected, later, treeDiff(after, expected)));
}

void TestHostileInputs::hostileProductIniLeavesInstallationUnchanged_data()
{
    // The ini's text, made from B's; signed with the right key, so that it is read.
    QTest::addColumn<Spoil>("make");
    // What the details say about it.
    QTest::addColumn<QString>("reason");
    // The version the run after it asks for: a release whose signed ini lists what the server
    // does not hold stays broken, and its maker publishes a new version instead.
    QTest::addColumn<int>("laterVersion");
    const int same = UpdateScenario::kVersion;
    using Make = Spoil;
    const QString invalidLine = "Warning: product ini contains invalid line in section files";

    QTest::newRow("a million lines in a repeated section, all invalid patch lines")
        << Make([](const QByteArray &good) { return good + "\n[files]\n" + manyLines(1000000, "_patch_="); })
        << invalidLine << same;
    QTest::newRow("a million invalid file lines, then an invalid patch line")
        << Make([](const QByteArray &good) {
               return good + "\n[files]\n" + manyLines(1000000, "=x") + "[zz]\nx_patch_=x\n";
           })
        << "Warning: product ini contains invalid line in section zz" << same;
    QTest::newRow("beyond the size limit")
        << Make([](const QByteArray &good) { return good + "\n[more]\n" + manyLines(1200000, "=x::y::z"); })
        << "Could not unpack '" << same;
    QTest::newRow("a digest of a million digits") << Make([](const QByteArray &good) {
        const QByteArray line = lineOf(good, kNotesLine);
        QByteArray spoilt = line;
        spoilt.replace(line.indexOf('=') + 1, 128, QByteArray(1000000, 'a'));
        return QByteArray(good).replace(line, spoilt);
    }) << "Signature check failed for " << kFixedVersion;
    QTest::newRow("a digest that is too short") << Make([](const QByteArray &good) {
        const QByteArray line = lineOf(good, kNotesLine);
        return QByteArray(good).replace(line, QByteArray(line).remove(line.indexOf('=') + 1, 64));
    }) << "Signature check failed for " << kFixedVersion;
    QTest::newRow("an empty digest") << Make([](const QByteArray &good) {
        const QByteArray line = lineOf(good, kNotesLine);
        return QByteArray(good).replace(line, QByteArray(line).remove(line.indexOf('=') + 1, 128));
    }) << "Signature check failed for "
                                     << kFixedVersion;
    QTest::newRow("a patch line with a doubled separator") << Make([](const QByteArray &good) {
        const QByteArray line = lineOf(good, kPatchLine);
        return QByteArray(good).replace(line, QByteArray(line).replace("::", "::::"));
    }) << invalidLine << same;
    QTest::newRow("a patch line with a comma") << Make([](const QByteArray &good) {
        const QByteArray line = lineOf(good, kPatchLine);
        return QByteArray(good).replace(line, QByteArray(line).replace("::", ","));
    }) << invalidLine << same;
    QTest::newRow("a patch line that ends in its separator") << Make([](const QByteArray &good) {
        const QByteArray line = lineOf(good, kPatchLine);
        return QByteArray(good).replace(line, line + "::");
    }) << invalidLine << same;
    QTest::newRow("a repeated section with a file of another digest") << Make([](const QByteArray &good) {
        const QByteArray line = lineOf(good, kNotesLine);
        return good + "\n[files]\n" +
               QByteArray(line).replace(line.indexOf('=') + 1, 128, QByteArray(128, 'f')) + "\n";
    }) << "Signature check failed for " << kFixedVersion;
    QTest::newRow("a path that leaves the installation") << Make([](const QByteArray &good) {
        return good + "\n[files]\n../escaped.txt=" +
               lineOf(good, kNotesLine).mid(lineOf(good, kNotesLine).indexOf('=') + 1) + "\n";
    }) << "Product ini names a path outside its directory in section files: '../escaped.txt'"
                                                         << same;
    QTest::newRow("sections without keys")
        << Make([](const QByteArray &) { return QByteArray("[files]\n[delete]\n\n[files]\n"); })
        << "No files in product ini" << same;
    QTest::newRow("binary garbage") << Make([](const QByteArray &) {
        return randomBytes(1 << 20, 11).replace('=', 'x').replace('[', 'x');
    }) << "No files in product ini" << same;
}

void TestHostileInputs::hostileProductIniLeavesInstallationUnchanged()
{
    QFETCH(Spoil, make);
    QFETCH(QString, reason);
    QFETCH(int, laterVersion);
    const QByteArray ini = make(goodIni());
    QVERIFY(!ini.isEmpty());
    checkRunFailsAndLaterRunSucceeds([&](const QString &served) { return publishIni(served, ini); }, reason,
                                     laterVersion);
}

void TestHostileInputs::hostileSignatureLeavesInstallationUnchanged_data()
{
    // The signature's bytes, given the good ones.
    QTest::addColumn<Spoil>("make");
    QTest::addColumn<QString>("reason");
    using Make = Spoil;
    const QString failed = "Could not verify the product ini file. Aborting";

    QTest::newRow("empty") << Make([](const QByteArray &) { return QByteArray(); }) << failed;
    QTest::newRow("truncated") << Make([](const QByteArray &good) { return good.left(good.size() - 1); })
                               << failed;
    QTest::newRow("one byte more") << Make([](const QByteArray &good) { return good + '\0'; }) << failed;
    QTest::newRow("garbage") << Make([](const QByteArray &good) { return randomBytes(good.size(), 3); })
                             << failed;
    QTest::newRow("made with another key")
        << Make([this](const QByteArray &) { return signature(goodIni(), m_otherKey); }) << failed;
    QTest::newRow("for another file")
        << Make([this](const QByteArray &) { return signature(goodIni() + "\n", TESTKEY_PRIV); }) << failed;
    // Larger than any ini may be; refused while it arrives.
    QTest::newRow("huge") << Make([](const QByteArray &) { return randomBytes(9 << 20, 5); })
                          << "Unable to download " + kIni + ".sig";
}

void TestHostileInputs::hostileSignatureLeavesInstallationUnchanged()
{
    QFETCH(Spoil, make);
    QFETCH(QString, reason);
    checkRunFailsAndLaterRunSucceeds(
        [&](const QString &served) {
            const QString path =
                served + "/" + QString::number(UpdateScenario::kVersion) + "/" + kIni + ".sig";
            return writeFile(path, make(readFile(path))) && m_error.isEmpty();
        },
        reason, UpdateScenario::kVersion);
}

void TestHostileInputs::hostileUpdateFileLeavesInstallationUnchanged_data()
{
    // The served file's key in the ini, and its bytes given the installed file of A it applies to.
    QTest::addColumn<QString>("key");
    QTest::addColumn<SpoilUpdateFile>("make");
    QTest::addColumn<QString>("reason");
    using Make = SpoilUpdateFile;
    const QString patchKey = kPatchedPath + "_1_patch_";
    const QString notUnpacked = "Could not unpack '";
    const QString notPatched = "Could not patch '";

    for (const char *name : {"seed-directive1", "seed-directive2"}) {
        QTest::addRow("packed file from the corpus: %s", name)
            << kPackedKey << Make([name](const QByteArray &, const QByteArray &) {
                   return corpusFile("fuzz_preprocessedfile", name);
               })
            << "Signature check failed for ";
    }
    // Its LZMA2 stream asks for a dictionary far beyond anything this file could need.
    QTest::newRow("packed file from the corpus: oom-huge-lzma2-window")
        << kPackedKey << Make([](const QByteArray &, const QByteArray &) {
               return corpusFile("fuzz_preprocessedfile", "oom-huge-lzma2-window");
           })
        << notUnpacked;
    // docs/changes.txt served gzip-compressed instead.
    QTest::newRow("gzip file cut in half")
        << kGzipKey
        << Make([](const QByteArray &, const QByteArray &good) { return good.left(good.size() / 2); })
        << "Could not unzip '";
    // Read as it is, as zlib reads what is not gzip; larger than the file the
    // list describes, it stops at the listed size.
    QTest::newRow("gzip file of garbage")
        << kGzipKey << Make([](const QByteArray &, const QByteArray &) { return randomBytes(4096, 19); })
        << "Could not unzip '";
    QTest::newRow("packed file cut in half")
        << kPackedKey
        << Make([](const QByteArray &, const QByteArray &good) { return good.left(good.size() / 2); })
        << notUnpacked;
    QTest::newRow("packed file of garbage")
        << kPackedKey << Make([](const QByteArray &, const QByteArray &) { return randomBytes(4096, 9); })
        << notUnpacked;
    QTest::newRow("empty packed file")
        << kPackedKey << Make([](const QByteArray &, const QByteArray &) { return QByteArray(); })
        << notUnpacked;
    for (const char *name : {"seed-whole-patch", "seed-x86-element"}) {
        QTest::addRow("patch from the corpus: %s", name)
            << patchKey << Make([name](const QByteArray &installedA, const QByteArray &) {
                   return patchFromFuzzInput(corpusFile("fuzz_ensemblepatch", name), installedA);
               })
            << notPatched;
    }
    QTest::newRow("patch cut in half") << patchKey << Make([](const QByteArray &, const QByteArray &good) {
        return good.left(good.size() / 2);
    }) << notPatched;
    QTest::newRow("patch with its middle spoilt")
        << patchKey << Make([](const QByteArray &, const QByteArray &good) {
               QByteArray spoilt = good;
               for (int i = spoilt.size() / 3; i < spoilt.size() * 2 / 3; ++i)
                   spoilt[i] = char(~spoilt[i]);
               return spoilt;
           })
        << notPatched;
    QTest::newRow("patch of garbage")
        << patchKey << Make([](const QByteArray &, const QByteArray &) { return randomBytes(4096, 13); })
        << notPatched;
}

void TestHostileInputs::hostileUpdateFileLeavesInstallationUnchanged()
{
    QFETCH(QString, key);
    QFETCH(SpoilUpdateFile, make);
    QFETCH(QString, reason);
    // What the installation of A holds at the patched path: the release's own file.
    const QByteArray installedA = readFile(m_dir.filePath("product/A/" + kPatchedPath));
    QVERIFY(!installedA.isEmpty());
    checkRunFailsAndLaterRunSucceeds(
        [&](const QString &served) {
            ReleaseServer server(served, TESTKEY_PRIV);
            if (key == kGzipKey && !server.serveGzip(UpdateScenario::kVersion, kIni, kSection,
                                                     m_dir.filePath("product/B"), key.chopped(3))) {
                m_error = server.error();
                return false;
            }
            const QByteArray good = readFile(server.servedPath(UpdateScenario::kVersion, kSection, key));
            if (!server.replaceServedFile(UpdateScenario::kVersion, kIni, kSection, key,
                                          make(installedA, good))) {
                m_error = server.error();
                return false;
            }
            return true;
        },
        reason, kFixedVersion);
}

void TestHostileInputs::hostileVersionAnswerEndsRun_data()
{
    QTest::addColumn<Spoil>("make");
    QTest::addColumn<QString>("reason");
    using Make = Spoil;
    const QString failed = "Failed to query latest client\\nversion from update server.";
    const QByteArray stable = channel("stable", UpdateScenario::kVersion, "2.0");

    QTest::newRow("empty") << Make([](const QByteArray &) { return QByteArray(); }) << failed;
    QTest::newRow("truncated") << Make([](const QByteArray &good) { return good.left(good.size() - 3); })
                               << failed;
    QTest::newRow("garbage") << Make([](const QByteArray &) { return randomBytes(4096, 17); }) << failed;
    QTest::newRow("huge") << Make([stable](const QByteArray &) {
        QByteArray channels;
        while (channels.size() < (3 << 20))
            channels += stable;
        return versionsAnswer(channels);
    }) << failed;
    QTest::newRow("a channel of a huge name") << Make([](const QByteArray &) {
        return versionsAnswer(channel(QByteArray(2 << 20, 's'), UpdateScenario::kVersion, "2.0"));
    }) << failed;
    QTest::newRow("a length beyond the end") << Make([stable](const QByteArray &) {
        return versionsAnswer(char(2 << 3 | 2) + varint(0x7fffffff) + stable);
    }) << failed;
    QTest::newRow("no stable channel") << Make([](const QByteArray &) {
        return versionsAnswer(channel("beta", UpdateScenario::kVersion, "2.0"));
    }) << "Update server returned no version";
    QTest::newRow("a negative version")
        << Make([](const QByteArray &) { return versionsAnswer(channel("stable", -2, "2.0")); })
        << "Update server returned invalid version nr (-2)";
}

void TestHostileInputs::hostileVersionAnswerEndsRun()
{
    QFETCH(Spoil, make);
    QFETCH(QString, reason);
    const QString dir = runDir();
    const QString served = dir + "/served";
    QVERIFY(copyTree(m_scenario.servedDir(), served));
    QVERIFY(writeFile(served + "/vx3-client-2", make(readFile(m_scenario.servedDir() + "/vx3-client-2"))));
    NginxServer hostile(served, dir + "/nginx");
    QVERIFY2(hostile.start(), qPrintable(hostile.errorText()));

    const QString install = m_scenario.installA(dir);
    const QStringList before = treeState(install);
    const QStringList expected = m_scenario.expectedB(install);
    UpdaterProcess updater(dir, hostile.url(""));
    const UpdaterProcess::Outcome outcome =
        updater.run(install + "/update", UpdateScenario::askingClientUpdateArgs(), kRunTimeoutMs);
    QVERIFY(explained(outcome == UpdaterProcess::Outcome::Exited && updater.exitCode() != 0, updater));
    QVERIFY(explained(updater.boxes().join('\n').contains(reason), updater, "no " + reason));
    const QStringList afterFault = treeState(install, {"update.ini"});
    QVERIFY(explained(afterFault == before, updater, treeDiff(afterFault, before)));

    checkLaterRunReaches(dir, install, UpdateScenario::askingClientUpdateArgs(), expected);
}

void TestHostileInputs::hostileBannerAnswerLeavesUpdateAlone_data()
{
    QTest::addColumn<BannerAnswers>("answers");
    // How many banner downloads the updater may start.
    QTest::addColumn<int>("imageRequests");
    using Answers = BannerAnswers;

    QTest::newRow("a flood of good answers") << Answers([](const QByteArray &image, const QByteArray &page) {
        QList<QByteArray> answers;
        for (int i = 0; i < 5000; ++i)
            answers << image + "," + page;
        return answers;
    }) << 1;
    QTest::newRow("a flood of garbage") << Answers([](const QByteArray &, const QByteArray &) {
        QList<QByteArray> answers;
        for (int i = 0; i < 5000; ++i)
            answers << randomBytes(1024, quint32(i));
        return answers;
    }) << 0;
    QTest::newRow("oversized, its comma past what is read")
        << Answers([](const QByteArray &image, const QByteArray &page) {
               return QList<QByteArray>{image + QByteArray(60000, 'x') + "," + page};
           })
        << 0;
    QTest::newRow("oversized, the image named first")
        << Answers([](const QByteArray &image, const QByteArray &page) {
               return QList<QByteArray>{image + "," + page + QByteArray(60000, 'x')};
           })
        << 1;
    QTest::newRow("an image beyond the banner's size") << Answers([](const QByteArray &image,
                                                                     const QByteArray &page) {
        return QList<QByteArray>{QByteArray(image).replace("banner.png", "data/huge.png") + "," + page};
    }) << 1;
}

void TestHostileInputs::hostileBannerAnswerLeavesUpdateAlone()
{
    QFETCH(BannerAnswers, answers);
    QFETCH(int, imageRequests);
    const QString dir = runDir();
    const QString served = dir + "/served";
    QVERIFY(copyTree(m_scenario.servedDir(), served));
    QDir().mkpath(served + "/data");
    QVERIFY(writeFile(served + "/data/huge.png", randomBytes(8 << 20, 23)));
    NginxServer nginx(served, dir + "/nginx");
    QVERIFY2(nginx.start(), qPrintable(nginx.errorText()));

    QUdpSocket bannerServer;
    if (!bannerServer.bind(QHostAddress::LocalHost, kBannerPort))
        QSKIP("UDP port 2009 of 127.0.0.1 is taken");
    const QList<QByteArray> datagrams =
        answers(nginx.url("/banner.png").toLatin1(), nginx.url("/").toLatin1());
    int requests = 0;
    QObject::connect(&bannerServer, &QUdpSocket::readyRead, [&] {
        while (bannerServer.hasPendingDatagrams()) {
            const QNetworkDatagram request = bannerServer.receiveDatagram();
            ++requests;
            for (const QByteArray &datagram : datagrams)
                bannerServer.writeDatagram(datagram, request.senderAddress(), quint16(request.senderPort()));
        }
    });

    const QString install = m_scenario.installA(dir);
    const QStringList expected = m_scenario.expectedB(install);
    UpdaterProcess updater(dir, nginx.url(""));
    const UpdaterProcess::Outcome outcome =
        updater.run(install + "/update", UpdateScenario::clientUpdateArgs(), kRunTimeoutMs);
    QVERIFY(explained(outcome == UpdaterProcess::Outcome::Exited && updater.exitCode() == 0, updater));
    const QStringList after = treeState(install);
    QVERIFY(explained(after == expected, updater, treeDiff(after, expected)));
    QVERIFY(explained(requests >= 1, updater, "the banner was not asked for"));
    // Counted by the updater: the access manager may send a request again on its own.
    const int downloads = updater.log().count("Requesting banner from");
    QVERIFY(explained(downloads <= imageRequests, updater, QString("%1 banner downloads").arg(downloads)));
    // Nothing beyond a banner's size is kept for the next run.
    const QFileInfo cached(updater.tempDir() + "/voxtrelle_banner.jpg");
    QVERIFY(explained(!cached.exists() || cached.size() <= 270000, updater));
}

QTEST_GUILESS_MAIN(TestHostileInputs)
#include "testhostileinputs.moc"
