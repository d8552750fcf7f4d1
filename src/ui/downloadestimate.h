#pragma once

#include <QtGlobal>

// Turns the engine's once-a-second download counters into what the window
// shows: the throughput, smoothed so that one slow second does not make the
// estimate jump, and the time left at that throughput.
class DownloadEstimate
{
public:
    // One poll: bytes done and expected so far, and the bytes of the last second.
    void addSample(qulonglong done, qulonglong total, qulonglong lastSecondBytes);
    void reset();

    qulonglong done() const { return m_done; }
    qulonglong total() const { return m_total; }
    // Bytes per second; 0 until the first sample.
    qreal rate() const { return m_rate; }
    // Whole seconds left, rounded up; -1 while there is nothing to go by.
    qint64 secondsLeft() const;

private:
    qulonglong m_done = 0;
    qulonglong m_total = 0;
    qreal m_rate = 0;
    bool m_hasRate = false;
};
