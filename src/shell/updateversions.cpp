/*
 * Looks up a channel's entry by its lowercase name; a missing name or an out-of-range channel
 * value yields an empty pair.
 */
#include "shell/updateversions.h"

QPair<QString, QString> getChannelVersion(const UpdateVersions &versions, UpdateChannel channel)
{
    switch (channel) {
    case CHANNEL_ALPHA:
        return versions.value(QStringLiteral("alpha"));
    case CHANNEL_BETA:
        return versions.value(QStringLiteral("beta"));
    case CHANNEL_STABLE:
        return versions.value(QStringLiteral("stable"));
    }
    return QPair<QString, QString>();
}
