/*
 * Holds the release-channel table of the version server's answer and converts it to and from the
 * serialized Versions protobuf message. Channels come either from command-line text, through
 * parseChannel followed by addChannel or setChannel, or from an existing file through read. write
 * then emits them with the known names first. Every failing step records its reason through fail,
 * so callers just return false and print error().
 */
#include "versionsanswer.h"

#include "UpdateMessage.pb.h"

#include <QFile>
#include <QSaveFile>
#include <limits>

const QStringList &VersionsAnswer::channelNames()
{
    // A function-local static, built once; its order fixes the order in which write emits the
    // known channels.
    static const QStringList names{QStringLiteral("stable"), QStringLiteral("beta"), QStringLiteral("alpha")};
    return names;
}

bool VersionsAnswer::parseChannel(const QString &text, QString &name, Channel &channel)
{
    // Only the first '=' splits, so "beta=42:4.2 beta" gives the name "beta" and the value "42:4.2
    // beta". Text without any '=' would come back whole as the name, hence the explicit contains
    // check.
    name = text.section('=', 0, 0);
    const QString value = text.section('=', 1);
    if (!text.contains('=') || !channelNames().contains(name))
        return fail(QString("%1: give a channel as NAME=NUMBER[:DISPLAY], NAME one of %2")
                        .arg(text, channelNames().join(", ")));
    const QString number = value.section(':', 0, 0);
    bool ok = false;
    // The number is parsed as 64-bit so that a value such as 2147483648 is caught by the range
    // check instead of overflowing an int.
    const qlonglong parsed = number.toLongLong(&ok);
    // The message carries a signed 32-bit number; the updater takes only positive ones.
    if (!ok || parsed <= 0 || parsed > std::numeric_limits<qint32>::max() || number.startsWith('+'))
        return fail(QString("%1: the version number must be a positive decimal number").arg(text));
    channel.number = int(parsed);
    // Everything after the first ':' is the display text, so "42:4.2:rc" displays "4.2:rc".
    // "beta=42" displays "42", while "beta=42:" leaves the text empty and fails.
    channel.display = value.contains(':') ? value.section(':', 1) : number;
    if (channel.display.isEmpty())
        return fail(QString("%1: the display text is empty").arg(text));
    return true;
}

bool VersionsAnswer::addChannel(const QString &name, const Channel &channel)
{
    // Duplicates are refused here; setChannel is the variant that overwrites.
    if (m_channels.count(name))
        return fail(QString("channel %1 is given twice").arg(name));
    m_channels[name] = channel;
    return true;
}

bool VersionsAnswer::read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QString("cannot read %1").arg(path));
    const QByteArray data = file.readAll();
    com::voxtrelle::update::Versions message;
    // Parsing partially and then testing IsInitialized refuses both bytes that do not decode and a
    // message that lacks required fields.
    if (!message.ParsePartialFromArray(data.constData(), data.size()) || !message.IsInitialized())
        return fail(QString("%1 is not a versions answer").arg(path));
    m_licenseAgreementId = message.licenseagreementid();
    // Cleared first, so channels from an earlier read or setChannel call do not survive.
    m_channels.clear();
    // The updater takes the first entry of a name, and so does this.
    for (const auto &entry : message.channels())
        m_channels.emplace(QString::fromStdString(entry.name()),
                           Channel{entry.version_number(), QString::fromStdString(entry.version_string())});
    return true;
}

bool VersionsAnswer::write(const QString &path)
{
    com::voxtrelle::update::Versions message;
    message.set_licenseagreementid(m_licenseAgreementId);
    // Names outside the known three, for example ones read from a file, follow in the map's sorted
    // key order, so none is dropped on a rewrite.
    QStringList order = channelNames();
    for (const auto &entry : m_channels)
        if (!order.contains(entry.first))
            order << entry.first;
    for (const QString &name : order) {
        const auto it = m_channels.find(name);
        // A known channel that was never set is skipped rather than written with number 0.
        if (it == m_channels.end())
            continue;
        com::voxtrelle::update::Channel *channel = message.add_channels();
        channel->set_name(name.toStdString());
        channel->set_version_number(it->second.number);
        channel->set_version_string(it->second.display.toStdString());
    }
    const std::string data = message.SerializeAsString();
    QSaveFile file(path);
    // A short write or a failed commit leaves the previous file in place, because the uncommitted
    // QSaveFile is discarded.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(data.data(), qint64(data.size())) != qint64(data.size()) || !file.commit())
        return fail(QString("cannot write %1").arg(path));
    return true;
}

bool VersionsAnswer::fail(const QString &text)
{
    // Only the latest reason is kept; returning false lets callers write return fail(...).
    m_error = text;
    return false;
}
