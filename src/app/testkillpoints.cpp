#include "testkillpoints.h"

#include "shell/killpoint.h"

#include <QByteArray>
#include <QDebug>
#include <QString>
#include <atomic>
#include <csignal>

namespace {

// The step to stop at, how many times it is passed first, and how many times it was reached.
struct KillAt
{
    QByteArray step;
    int count = 0;
    std::atomic<int> reached{0};
};

KillAt &killAt()
{
    static KillAt instance;
    return instance;
}

void killAtStep(const char *step)
{
    KillAt &at = killAt();
    if (at.step != step || at.reached.fetch_add(1) + 1 != at.count)
        return;
    qWarning().noquote() << "Killed at" << QString("%1:%2").arg(step).arg(at.count);
    std::raise(SIGKILL);
}

} // namespace

void armTestKillPoints()
{
    const QByteArray spec = qgetenv("VX_TEST_KILL_AT");
    const int colon = spec.lastIndexOf(':');
    if (colon <= 0)
        return;
    killAt().step = spec.left(colon);
    killAt().count = spec.mid(colon + 1).toInt();
    KillPoint::setHandler(&killAtStep);
}
