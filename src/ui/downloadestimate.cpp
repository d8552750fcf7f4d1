#include "ui/downloadestimate.h"

#include <cmath>

namespace {
// Weight of the newest second: the estimate follows a lasting change within a
// few seconds but not a single stall.
constexpr qreal kSmoothing = 0.3;
} // namespace

void DownloadEstimate::addSample(qulonglong done, qulonglong total, qulonglong lastSecondBytes)
{
    m_done = done;
    m_total = total;
    m_rate =
        m_hasRate ? kSmoothing * qreal(lastSecondBytes) + (1 - kSmoothing) * m_rate : qreal(lastSecondBytes);
    m_hasRate = true;
}

void DownloadEstimate::reset()
{
    *this = DownloadEstimate();
}

qint64 DownloadEstimate::secondsLeft() const
{
    if (m_rate < 1 || m_total <= m_done)
        return -1;
    return qint64(std::ceil(qreal(m_total - m_done) / m_rate));
}
