#pragma once

#include <QStringList>

// Collects the lines of Qt's message log in a test program. Workers on the
// thread pool log too, so the collection is guarded.
class TestLog
{
public:
    static void install();
    static QStringList lines();
    // The lines so far, which are then forgotten.
    static QStringList take();
    static void clear();
    static int countStartingWith(const QString &start);
};
