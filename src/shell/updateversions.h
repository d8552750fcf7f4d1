#pragma once

#include <QHash>
#include <QMetaType>
#include <QPair>
#include <QString>

enum UpdateChannel
{
    CHANNEL_STABLE = 0,
    CHANNEL_BETA = 1,
    CHANNEL_ALPHA = 2,
};

// Channel name -> (version number as decimal text, version display string), as the version server announced
// them.
typedef QHash<QString, QPair<QString, QString>> UpdateVersions;

Q_DECLARE_METATYPE(UpdateVersions)

// The entry of a channel; an empty pair when there is none.
QPair<QString, QString> getChannelVersion(const UpdateVersions &versions, UpdateChannel channel);
