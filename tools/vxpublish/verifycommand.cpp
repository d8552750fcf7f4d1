/*
 * Implements the verify subcommand: it reads the server tree, the version number and any
 * installations from the command line, picks the public key, and hands them to ReleaseVerifier.
 * The verifier's report is printed to standard output line by line, then each problem through
 * printError. The exit code follows the result of verify(). readPublicKey is shared with the
 * channel command, which picks its key the same way before its own verification.
 */
#include "commands.h"
#include "pipeline/crypto.h"
#include "releaseverifier.h"

#include <QCommandLineParser>
#include <QFile>
#include <cstdio>

bool readPublicKey(const QCommandLineParser &parser, const QCommandLineOption &option, QByteArray &key)
{
    if (!parser.isSet(option)) {
        // Without --key, the built-in key is copied into key; the cast is needed because
        // builtinPublicKey() hands out unsigned bytes.
        key = QByteArray(reinterpret_cast<const char *>(builtinPublicKey()), int(builtinPublicKeyLength()));
        return true;
    }
    QFile file(parser.value(option));
    // key is assigned inside the condition, and an empty file counts as unreadable, so an empty
    // key never reaches the verifier.
    if (!file.open(QIODevice::ReadOnly) || (key = file.readAll()).isEmpty()) {
        printError(QString("cannot read a key from %1").arg(file.fileName()));
        return false;
    }
    return true;
}

int verifyCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Checks VERSION below OUT_DIR as a client would: each product ini's signature, every file's size\n"
        "and digest, packed files unpacked, and every patch applied to its old file (from another\n"
        "version below OUT_DIR or from an installation given with --from). With --from, also tells\n"
        "what a client with that installation would fetch.");
    const QCommandLineOption help = parser.addHelpOption();
    parser.addPositionalArgument("verify", "the command");
    parser.addPositionalArgument("OUT_DIR", "the server tree");
    parser.addPositionalArgument("VERSION", "the version number");
    const QCommandLineOption key("key", "public key (PKCS #1 DER) instead of the key built into vxpublish",
                                 "PUB");
    const QCommandLineOption from("from", "an installation, laid out as installed (repeatable)",
                                  "INSTALLED_DIR");
    parser.addOptions({key, from});
    if (const std::optional<int> exitCode = parseCommandLine(parser, arguments, help))
        return *exitCode;
    // mid(1) drops the command word, so args[0] is OUT_DIR and args[1] is VERSION.
    const QStringList args = parser.positionalArguments().mid(1);
    bool versionOk = false;
    // value(1) gives an empty string when VERSION is missing, so toInt fails instead of indexing
    // past the end; "0" or "-3" parse but are refused below.
    const int version = args.value(1).toInt(&versionOk);
    if (args.size() != 2 || !versionOk || version <= 0) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return kExitUsage;
    }
    ReleaseVerifier::Options options;
    options.outDir = args[0];
    options.version = version;
    options.fromDirs = parser.values(from);
    if (!readPublicKey(parser, key, options.publicKey))
        return kExitFailed;
    // Crypto is registered before the verifier is built, because verify() checks signatures with
    // the key.
    registerCrypto();
    ReleaseVerifier verifier(options);
    const bool verified = verifier.verify();
    // The report is printed even when verification fails, and it comes before the problems.
    for (const QString &line : verifier.report())
        std::printf("%s\n", qPrintable(line));
    for (const QString &problem : verifier.problems())
        printError(problem);
    return verified ? kExitOk : kExitFailed;
}
