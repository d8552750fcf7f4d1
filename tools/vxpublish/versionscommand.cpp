/*
 * Implements two subcommands that maintain the version server's answer file. versions builds a
 * fresh VersionsAnswer from the repeated --channel options and a licence id, then writes it whole,
 * so any channel not given disappears. channel first reads the existing answer. It then checks
 * that the requested version's directory holds a packed client product ini and passes
 * ReleaseVerifier, and only after that moves the one channel, keeping the other channels and the
 * licence id. Bad arguments return kExitUsage, while I/O and verification failures return
 * kExitFailed.
 */
#include "commands.h"
#include "pipeline/crypto.h"
#include "productfiles.h"
#include "releaseverifier.h"
#include "versionsanswer.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <google/protobuf/stubs/common.h>

int versionsCommand(const QStringList &arguments)
{
    // Aborts if the protobuf headers used at build time do not match the linked library, before
    // any message is built.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Writes OUT_FILE, the version server's answer: the version that each channel offers.\n"
        "Every channel to be offered is given; the file is replaced as a whole.");
    const QCommandLineOption help = parser.addHelpOption();
    parser.addPositionalArgument("versions", "the command");
    parser.addPositionalArgument("OUT_FILE", "the answer, served as it is for the version check");
    const QCommandLineOption channel(
        "channel",
        QString("a channel's version; NAME is one of %1, DISPLAY defaults to NUMBER (repeatable)")
            .arg(VersionsAnswer::channelNames().join(", ")),
        "NAME=NUMBER[:DISPLAY]");
    // The default "0" lets the option be omitted; a non-numeric value makes toInt fail, which is a
    // usage error.
    const QCommandLineOption license("license-agreement", "the licence agreement id (default 0)", "ID", "0");
    parser.addOptions({channel, license});
    if (const std::optional<int> exitCode = parseCommandLine(parser, arguments, help))
        return *exitCode;
    bool licenseOk = false;
    const int licenseId = parser.value(license).toInt(&licenseOk);
    const QStringList args = parser.positionalArguments().mid(1);
    // At least one channel is required, since the file is replaced as a whole and an empty answer
    // would offer nothing.
    if (args.size() != 1 || parser.values(channel).isEmpty() || !licenseOk) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return kExitUsage;
    }

    VersionsAnswer answer;
    answer.setLicenseAgreementId(licenseId);
    for (const QString &text : parser.values(channel)) {
        QString name;
        VersionsAnswer::Channel entry;
        // A malformed entry, or a channel named twice such as two stable= options, stops the
        // command before anything is written.
        if (!answer.parseChannel(text, name, entry) || !answer.addChannel(name, entry)) {
            printError(answer.error());
            return kExitUsage;
        }
    }
    // This is the first point at which the file is touched; a failure here is I/O, hence
    // kExitFailed rather than kExitUsage.
    if (!answer.write(args[0])) {
        printError(answer.error());
        return kExitFailed;
    }
    return kExitOk;
}

int channelCommand(const QStringList &arguments)
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Moves one channel of the version server's answer ANSWER_FILE to a version published below\n"
        "OUT_DIR; the other channels stay as they are. The version must hold the client's release and\n"
        "pass vxpublish verify.");
    const QCommandLineOption help = parser.addHelpOption();
    parser.addPositionalArgument("channel", "the command");
    parser.addPositionalArgument("ANSWER_FILE", "the answer written by vxpublish versions");
    parser.addPositionalArgument("OUT_DIR", "the server tree");
    parser.addPositionalArgument("NAME=NUMBER[:DISPLAY]", "the channel and its new version");
    const QCommandLineOption key("key", "public key (PKCS #1 DER) instead of the key built into vxpublish",
                                 "PUB");
    parser.addOption(key);
    if (const std::optional<int> exitCode = parseCommandLine(parser, arguments, help))
        return *exitCode;
    const QStringList args = parser.positionalArguments().mid(1);
    if (args.size() != 3) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return kExitUsage;
    }
    VersionsAnswer answer;
    QString name;
    VersionsAnswer::Channel channel;
    // The argument is checked before the file is read, so a typo is a usage error and the answer
    // is never touched.
    if (!answer.parseChannel(args[2], name, channel)) {
        printError(answer.error());
        return kExitUsage;
    }
    // The existing answer must be readable; its licence id and its other channels are kept and
    // written back.
    if (!answer.read(args[0])) {
        printError(answer.error() + "; vxpublish versions writes the first answer");
        return kExitFailed;
    }
    // For example, OUT_DIR /srv/upd with beta=42 looks in /srv/upd/42.
    const QString versionDir = QDir(args[1]).filePath(QString::number(channel.number));
    // Only the client's packed product ini is tested here; the full check is left to the verifier.
    if (!QFileInfo::exists(QDir(versionDir).filePath(productIniName(true) + kPackedSuffix))) {
        printError(QString("%1 holds no client's release; a channel offers only published versions")
                       .arg(versionDir));
        return kExitFailed;
    }
    // No --from directories are given, so the verifier looks for old patch files only in other
    // versions below OUT_DIR, and its report is not printed.
    ReleaseVerifier::Options options;
    options.outDir = args[1];
    options.version = channel.number;
    if (!readPublicKey(parser, key, options.publicKey))
        return kExitFailed;
    registerCrypto();
    ReleaseVerifier verifier(options);
    // Problems are printed only on failure; a passing version produces nothing but the final line.
    if (!verifier.verify()) {
        for (const QString &problem : verifier.problems())
            printError(problem);
        printError(QString("version %1 does not verify; %2 is not moved").arg(channel.number).arg(name));
        return kExitFailed;
    }
    // setChannel overwrites, unlike addChannel, because replacing an existing channel's version is
    // the purpose of this command.
    answer.setChannel(name, channel);
    if (!answer.write(args[0])) {
        printError(answer.error());
        return kExitFailed;
    }
    // The number and display text printed are the parsed argument, which is now what the answer
    // holds for that channel.
    std::printf("%s now offers %d (%s)\n", qPrintable(name), channel.number, qPrintable(channel.display));
    return kExitOk;
}
