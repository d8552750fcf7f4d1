#pragma once

#include <QString>

// The executable corpus: VX_CORPUS_DIR from the environment when set, else the
// folder the build was configured with (the git-ignored corpus/ of the checkout).
inline QString corpusDir()
{
    const QByteArray fromEnvironment = qgetenv("VX_CORPUS_DIR");
    return fromEnvironment.isEmpty() ? QStringLiteral(VX_CORPUS_DIR)
                                     : QString::fromLocal8Bit(fromEnvironment);
}
