// vxpublish: publishes a release of the client or the updater as a tree for a
// static web server (see ReleasePublisher), signed with the maker's key.
#include "pipeline/crypto.h"
#include "releasepublisher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Publishes RELEASE_DIR as VERSION of the product below OUT_DIR: every file packed, patches from\n"
        "earlier releases, files they had and this one lacks listed for deletion, and the product ini\n"
        "signed with the private key.");
    parser.addHelpOption();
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
    parser.addOptions({key, updater, previous, section, preinstall, postinstall});
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    bool versionOk = false;
    const int version = args.value(1).toInt(&versionOk);
    if (args.size() != 3 || !versionOk || version <= 0 || !parser.isSet(key)) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return 2;
    }
    QFile keyFile(parser.value(key));
    if (!keyFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "vxpublish: cannot read %s\n", qPrintable(keyFile.fileName()));
        return 1;
    }

    registerCrypto();
    ReleasePublisher::Options options;
    options.clientProduct = !parser.isSet(updater);
    options.version = version;
    options.releaseDir = args[0];
    options.outDir = args[2];
    options.privateKey = keyFile.readAll();
    // Both products may share a version directory, so each has its own default.
    if (parser.isSet(section))
        options.section = parser.value(section);
    else
        options.section = options.clientProduct ? QStringLiteral("files") : QStringLiteral("updater");
    options.previousDirs = parser.values(previous);
    options.preInstall = parser.values(preinstall);
    options.postInstall = parser.values(postinstall);
    ReleasePublisher publisher(options);
    if (!publisher.publish()) {
        std::fprintf(stderr, "vxpublish: %s\n", qPrintable(publisher.error()));
        return 1;
    }
    return 0;
}
