// Decodes a version server answer the way the update checker does and looks up
// every release channel in the result.
#include "session/protobufhelper.h"
#include "session/updatechecker.h"
#include "shell/configuration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray answer = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    VersionsResult result;
    if (!parseVersions(answer, &result))
        return 0;
    const UpdateVersions versions = toUpdateVersions(result);
    // Every channel the answer names is offered, duplicates folded into one.
    for (const QByteArray &name : result.channelNames)
        if (!versions.contains(QString::fromUtf8(name)))
            std::abort();
    if (versions.size() > result.channelNames.size())
        std::abort();
    for (UpdateChannel channel : {CHANNEL_STABLE, CHANNEL_BETA, CHANNEL_ALPHA})
        getChannelVersion(versions, channel);
    return 0;
}
