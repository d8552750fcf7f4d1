#pragma once

#include <QString>
#include <QStringList>
#include <map>

// The version server's answer: which version each release channel offers. Read
// from and written to the serialized Versions message that the server sends as it is.
class VersionsAnswer
{
public:
    struct Channel
    {
        int number = 0;
        QString display;
    };

    // The channels the updater looks up; others would never be read.
    static const QStringList &channelNames();

    // Parses "NAME=NUMBER[:DISPLAY]"; the display text defaults to the number. False
    // with error() saying why for an unknown channel, a number that is not a
    // positive decimal, or an empty display text.
    bool parseChannel(const QString &text, QString &name, Channel &channel);
    // False when the channel is set already.
    bool addChannel(const QString &name, const Channel &channel);
    void setChannel(const QString &name, const Channel &channel) { m_channels[name] = channel; }
    void setLicenseAgreementId(int id) { m_licenseAgreementId = id; }

    bool read(const QString &path);
    // Written aside and renamed, so the server never reads half an answer.
    bool write(const QString &path);
    QString error() const { return m_error; }

private:
    bool fail(const QString &text);

    int m_licenseAgreementId = 0;
    // Written in the order stable, beta, alpha whatever the order given.
    std::map<QString, Channel> m_channels;
    QString m_error;
};
