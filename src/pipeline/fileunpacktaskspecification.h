#pragma once

#include "tasks/slowfileopspecification.h"

#include <limits>

// What the two unpack tasks share: an unpacking on the thread pool whose
// result is recorded as created, and a bound on the size of that result.
class FileUnpackTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    // The unpacked file may not be larger; its unpacking stops there and fails.
    void setMaxUnpackedSize(quint64 maxBytes) { m_maxUnpackedSize = maxBytes; }

protected:
    using SlowFileOpSpecification::SlowFileOpSpecification;

    quint64 m_maxUnpackedSize = std::numeric_limits<quint64>::max();
};
