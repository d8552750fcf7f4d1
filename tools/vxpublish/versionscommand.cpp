#include "commands.h"
#include "versionsanswer.h"

#include <QCommandLineParser>
#include <cstdio>
#include <google/protobuf/stubs/common.h>

int versionsCommand(const QStringList &arguments)
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Writes OUT_FILE, the version server's answer: the version that each channel offers.\n"
        "Every channel to be offered is given; the file is replaced as a whole.");
    const QCommandLineOption help = parser.addHelpOption();
    parser.addPositionalArgument("OUT_FILE", "the answer, served as it is for the version check");
    const QCommandLineOption channel(
        "channel",
        QString("a channel's version; NAME is one of %1, DISPLAY defaults to NUMBER (repeatable)")
            .arg(VersionsAnswer::channelNames().join(", ")),
        "NAME=NUMBER[:DISPLAY]");
    const QCommandLineOption license("license-agreement", "the licence agreement id (default 0)", "ID", "0");
    parser.addOptions({channel, license});
    if (!parser.parse(arguments)) {
        printError(parser.errorText());
        return kExitUsage;
    }
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return kExitOk;
    }
    bool licenseOk = false;
    const int licenseId = parser.value(license).toInt(&licenseOk);
    if (parser.positionalArguments().size() != 1 || parser.values(channel).isEmpty() || !licenseOk) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return kExitUsage;
    }

    VersionsAnswer answer;
    answer.setLicenseAgreementId(licenseId);
    for (const QString &text : parser.values(channel)) {
        QString name;
        VersionsAnswer::Channel entry;
        if (!answer.parseChannel(text, name, entry) || !answer.addChannel(name, entry)) {
            printError(answer.error());
            return kExitUsage;
        }
    }
    if (!answer.write(parser.positionalArguments()[0])) {
        printError(answer.error());
        return kExitFailed;
    }
    return kExitOk;
}
