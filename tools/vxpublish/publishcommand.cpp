/*
 * Implements the default publish command. It declares the options, parses them with
 * parseCommandLine, and checks the positional arguments, the version, the key option and the job
 * count. It then reads the private key file and fills ReleasePublisher::Options for one publish
 * run. registerCrypto runs only after every check that needs no cryptography, just before the
 * publisher is built.
 */
#include "commands.h"
#include "pipeline/crypto.h"
#include "releasepublisher.h"

#include <QCommandLineParser>
#include <QFile>
#include <cstdio>

int publishCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Publishes RELEASE_DIR as VERSION of the product below OUT_DIR: every file packed, patches from\n"
        "earlier releases, files they had and this one lacks listed for deletion, and the product ini\n"
        "signed with the private key.\n"
        "Other commands (each with --help): vxpublish verify, vxpublish versions, vxpublish channel");
    const QCommandLineOption help = parser.addHelpOption();
    parser.addPositionalArgument("RELEASE_DIR", "the files of the release, laid out as installed");
    parser.addPositionalArgument("VERSION", "the version number");
    parser.addPositionalArgument("OUT_DIR", "the server tree; VERSION/ is created below it");
    const QCommandLineOption key("key", "signing key (PKCS #1 private key DER, from vxsign keygen)", "PRIV");
    const QCommandLineOption updater("updater", "publish the updater instead of the client");
    const QCommandLineOption previous("previous", "an earlier release to patch from (repeatable)", "DIR");
    const QCommandLineOption section(
        "section", "server directory of the files (default: files, with --updater: updater)", "NAME");
    const QCommandLineOption preinstall("preinstall", "command to run before installing (repeatable)",
                                        "\"PROGRAM ARG...\"");
    const QCommandLineOption postinstall("postinstall", "command to run after installing (repeatable)",
                                         "\"PROGRAM ARG...\"");
    const QCommandLineOption jobs({"j", "jobs"},
                                  "files packed and patched at the same time (default: one per core)", "N");
    parser.addOptions({key, updater, previous, section, preinstall, postinstall, jobs});
    if (const std::optional<int> exitCode = parseCommandLine(parser, arguments, help))
        return *exitCode;

    const QStringList args = parser.positionalArguments();
    bool versionOk = false;
    // toInt fails on text such as "2a" and also on a missing argument, since value(1) is then
    // empty; zero and negative versions are refused below.
    const int version = args.value(1).toInt(&versionOk);
    // Starts true because an absent --jobs is valid and gives 0, which the publisher reads as one
    // job per core.
    bool jobsOk = true;
    const int jobCount = parser.isSet(jobs) ? parser.value(jobs).toInt(&jobsOk) : 0;
    // Every usage problem prints the full help to standard error and exits with kExitUsage,
    // without saying which check failed.
    if (args.size() != 3 || !versionOk || version <= 0 || !parser.isSet(key) || !jobsOk || jobCount < 0) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return kExitUsage;
    }
    QFile keyFile(parser.value(key));
    if (!keyFile.open(QIODevice::ReadOnly)) {
        printError(QString("cannot read %1").arg(keyFile.fileName()));
        return kExitFailed;
    }

    const QByteArray privateKey = keyFile.readAll();
    // The key import aborts on no bytes.
    if (privateKey.isEmpty()) {
        printError(QString("%1 is empty; it holds no key").arg(keyFile.fileName()));
        return kExitFailed;
    }
    registerCrypto();
    ReleasePublisher::Options options;
    // Without --updater the client is published.
    options.clientProduct = !parser.isSet(updater);
    options.version = version;
    options.releaseDir = args[0];
    options.outDir = args[2];
    options.privateKey = privateKey;
    // Both products may share a version directory, so each has its own default.
    if (parser.isSet(section))
        options.section = parser.value(section);
    else
        options.section = options.clientProduct ? QStringLiteral("files") : QStringLiteral("updater");
    options.previousDirs = parser.values(previous);
    options.preInstall = parser.values(preinstall);
    options.postInstall = parser.values(postinstall);
    options.jobs = jobCount;
    ReleasePublisher publisher(options);
    // Any failure inside the publisher comes back as the single message from error().
    if (!publisher.publish()) {
        printError(publisher.error());
        return kExitFailed;
    }
    return kExitOk;
}
