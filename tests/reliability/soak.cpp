// Soak run: one installation updated back and forth between releases A and B by the
// real updater against nginx, many times, with a network or disk fault injected into
// some of the runs at random. A faulted run may fail, but must leave the installation
// as it was; the next run without the fault must finish the update. Anything else is
// a divergence, and the program exits non-zero when it saw one.
//
//   test_soak [--updates N] [--seed S] [--minutes M] [--quick]
//
// --quick leaves out the faults that stall a download until its attempts time out
// (about 80 s each); the network fault test covers those on every run.
#include "faultproxy.h"
#include "nginxserver.h"
#include "treestate.h"
#include "updaterprocess.h"
#include "updatescenario.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

using Fault = FaultProxy::Fault;

constexpr int kRunTimeoutMs = 300000;
// One run in this many meets a fault.
constexpr int kFaultEvery = 2;

struct NetworkFault
{
    Fault fault;
    const char *name;
    bool stalls;
};

const NetworkFault kNetworkFaults[] = {
    {Fault::DropMidFile, "connection closed mid-file", false},
    {Fault::ResetMidFile, "connection reset mid-file", false},
    {Fault::Status500, "500", false},
    {Fault::RedirectLoop, "redirect loop", false},
    {Fault::BeyondLength, "more bytes than announced", false},
    {Fault::Oversized, "more bytes than listed", false},
    {Fault::ByteASecond, "a byte a second", true},
    {Fault::NoAnswer, "no answer", true},
    {Fault::SilentMidFile, "silent mid-file", true},
};

enum class DiskFault
{
    TempFull,
    InstallFull,
    ReadOnly,
};

const char *const kDiskFaultNames[] = {"temporary directory full", "installation directory full",
                                       "installation read-only"};

struct Counts
{
    int updates = 0;
    int networkFaults = 0;
    // Network faults on a file the run asked for; the others spoiled a file it did not need.
    int networkFaultsMet = 0;
    int diskFaults = 0;
    int faultedRunsFailed = 0;
    int divergences = 0;
};

class Soak
{
public:
    Soak(const QString &dir, quint32 seed, bool quick) : m_dir(dir), m_random(seed), m_quick(quick) {}

    bool prepare(QString &error);
    // One update of the installation to the other release; false on a divergence.
    bool update(int index);
    const Counts &counts() const { return m_counts; }

private:
    struct Injected
    {
        QString name;
        QByteArray path; // the spoiled request of a network fault
        int requestsBefore = 0;
    };

    Injected inject(int version, UpdaterProcess &updater);
    void injectDiskFault(DiskFault fault, UpdaterProcess &updater);
    void clear(const Injected &injected, UpdaterProcess &updater);
    QByteArray randomServedPath(int version);
    bool diverged(int index, const QString &what, const UpdaterProcess &updater);

    const QString m_dir;
    QRandomGenerator m_random;
    const bool m_quick;
    UpdateScenario m_scenario{m_dir};
    std::unique_ptr<NginxServer> m_nginx;
    std::unique_ptr<FaultProxy> m_proxy;
    QString m_install;
    std::vector<DiskFault> m_diskFaults{DiskFault::TempFull, DiskFault::InstallFull};
    Counts m_counts;
    QTextStream m_out{stdout};
};

bool Soak::prepare(QString &error)
{
    if (!m_scenario.prepare() || !m_scenario.publishAAgain()) {
        error = m_scenario.error();
        return false;
    }
    m_nginx = std::make_unique<NginxServer>(m_scenario.servedDir(), m_dir + "/nginx");
    if (!m_nginx->start()) {
        error = m_nginx->errorText();
        return false;
    }
    m_proxy = std::make_unique<FaultProxy>(m_nginx->port());
    if (!m_proxy->listen()) {
        error = "the fault proxy cannot listen";
        return false;
    }
    m_install = m_scenario.installA(m_dir + "/run");
    if (UpdaterProcess::canMountReadOnly())
        m_diskFaults.push_back(DiskFault::ReadOnly);
    return true;
}

QByteArray Soak::randomServedPath(int version)
{
    const QString root = m_scenario.servedDir() + "/" + QString::number(version);
    QStringList files;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(m_scenario.servedDir()).relativeFilePath(it.next());
    files.sort();
    return ("/" + files.at(int(m_random.bounded(quint32(files.size()))))).toUtf8();
}

Soak::Injected Soak::inject(int version, UpdaterProcess &updater)
{
    Injected injected;
    // Disk faults one time in three.
    if (m_random.bounded(3) == 0) {
        const DiskFault fault = m_diskFaults.at(m_random.bounded(quint32(m_diskFaults.size())));
        injected.name = kDiskFaultNames[int(fault)];
        injectDiskFault(fault, updater);
        return injected;
    }
    std::vector<const NetworkFault *> faults;
    for (const NetworkFault &fault : kNetworkFaults)
        if (!m_quick || !fault.stalls)
            faults.push_back(&fault);
    const NetworkFault &fault = *faults.at(m_random.bounded(quint32(faults.size())));
    injected.path = randomServedPath(version);
    injected.name = QString("%1 on %2").arg(fault.name, QString::fromUtf8(injected.path));
    injected.requestsBefore = m_proxy->requestCount(injected.path);
    m_proxy->setFault(injected.path, fault.fault);
    return injected;
}

void Soak::injectDiskFault(DiskFault fault, UpdaterProcess &updater)
{
    switch (fault) {
    case DiskFault::TempFull:
        // Below B's largest download: the temporary directory is full.
        updater.setFileSizeLimit(UpdateScenario::kNoiseSize / 2);
        break;
    case DiskFault::InstallFull:
        // Above it, below data/big.bin installed: the installation is full.
        updater.setFileSizeLimit(2 * UpdateScenario::kNoiseSize);
        break;
    case DiskFault::ReadOnly:
        updater.setReadOnlyDir(m_install);
        break;
    }
}

void Soak::clear(const Injected &injected, UpdaterProcess &updater)
{
    if (!injected.path.isEmpty())
        m_proxy->setFault(injected.path, Fault::None);
    updater.setFileSizeLimit(0);
    updater.setReadOnlyDir(QString());
}

bool Soak::diverged(int index, const QString &what, const UpdaterProcess &updater)
{
    ++m_counts.divergences;
    m_out << "update " << index << ": DIVERGENCE: " << what << "\n" << updater.report() << "\n";
    m_out.flush();
    return false;
}

bool Soak::update(int index)
{
    // Runs alternate: A to B, then B back to A (released again after B).
    const bool toB = index % 2 == 0;
    const int version = toB ? UpdateScenario::kVersion : UpdateScenario::kVersionAAgain;
    const QStringList args = UpdateScenario::clientUpdateArgs(version);
    const QStringList before = treeState(m_install, {"update.ini"});
    const QStringList expected = toB ? m_scenario.expectedB(m_install) : m_scenario.expectedA(m_install);
    UpdaterProcess updater(m_dir + "/run", m_proxy->url(""));
    ++m_counts.updates;

    const bool faulted = m_random.bounded(kFaultEvery) == 0;
    Injected injected;
    if (faulted)
        injected = inject(version, updater);
    const UpdaterProcess::Outcome outcome = updater.run(m_install + "/update", args, kRunTimeoutMs);
    if (faulted) {
        clear(injected, updater);
        if (injected.path.isEmpty()) {
            ++m_counts.diskFaults;
        } else {
            ++m_counts.networkFaults;
            if (m_proxy->requestCount(injected.path) > injected.requestsBefore)
                ++m_counts.networkFaultsMet;
        }
    }
    m_out << "update " << index << " to " << version << (faulted ? ", fault: " + injected.name : QString());
    if (outcome == UpdaterProcess::Outcome::TimedOut)
        return diverged(index, "the run hung", updater);

    const bool finished = outcome == UpdaterProcess::Outcome::Exited && updater.exitCode() == 0;
    if (!finished) {
        if (!faulted)
            return diverged(index, "a run without a fault failed", updater);
        ++m_counts.faultedRunsFailed;
        m_out << ", failed";
        const QStringList afterFault = treeState(m_install, {"update.ini"});
        if (afterFault != before)
            return diverged(index, "the failed run changed the installation\n" + treeDiff(afterFault, before),
                            updater);
        if (updater.run(m_install + "/update", args, kRunTimeoutMs) != UpdaterProcess::Outcome::Exited ||
            updater.exitCode() != 0)
            return diverged(index, "the run after the fault failed", updater);
        m_out << ", finished by the next run";
    }
    const QStringList after = treeState(m_install);
    if (after != expected)
        return diverged(index, "the installation is not the release\n" + treeDiff(after, expected), updater);
    m_out << ", ok\n";
    m_out.flush();
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Updates one installation back and forth with faults injected.");
    parser.addHelpOption();
    parser.addOption({"updates", "Number of updates.", "N", "200"});
    parser.addOption({"seed", "Seed of the fault choices (default: from the clock).", "S"});
    parser.addOption({"minutes", "Starts no update after this many minutes.", "M", "120"});
    parser.addOption({"quick", "Leaves out the faults that stall a download until it times out."});
    parser.process(app);

    QTextStream out(stdout);
    const int updates = parser.value("updates").toInt();
    const qint64 limitMs = parser.value("minutes").toLongLong() * 60000;
    const quint32 seed =
        parser.isSet("seed") ? parser.value("seed").toUInt() : quint32(QDateTime::currentMSecsSinceEpoch());
    if (updates <= 0 || limitMs <= 0) {
        out << "--updates and --minutes take positive numbers\n";
        return 2;
    }
    out << "soak: " << updates << " updates, seed " << seed << Qt::endl;

    // The modes the updater gives new files follow from it.
    ::umask(022);
    QTemporaryDir dir;
    Soak soak(dir.path(), seed, parser.isSet("quick"));
    QString error;
    if (!dir.isValid() || !soak.prepare(error)) {
        out << "cannot prepare the releases: " << error << Qt::endl;
        return 2;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < updates && elapsed.elapsed() < limitMs; ++i) {
        // After a divergence the installation is unknown; going on would count its effects again.
        if (!soak.update(i))
            break;
    }
    const Counts &c = soak.counts();
    out << "soak: updates " << c.updates << ", network faults " << c.networkFaults
        << " (on a file the run asked for " << c.networkFaultsMet << "), disk faults " << c.diskFaults
        << ", runs failed by a fault and finished by the next " << c.faultedRunsFailed << ", divergences "
        << c.divergences << ", " << elapsed.elapsed() / 1000 << " s" << Qt::endl;
    return c.divergences == 0 && c.updates > 0 ? 0 : 1;
}
