#pragma once

#include <QString>

// The updater as a user has it installed: the test-key build without its debug
// sections, with its translations, written into dir. Empty on success, else why not.
QString writeInstalledUpdater(const QString &dir);

// A second version of the installed updater at from, written into dir, for self-updates:
// it differs only in bytes the program never reads. Empty on success, else why not.
QString writeSecondUpdater(const QString &from, const QString &dir);

// True while a process runs an executable below dir (the new updater of a self-update).
bool processRunsBelow(const QString &dir);
