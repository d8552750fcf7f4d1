// vxpublish: publishes releases of the client and the updater as a tree for a
// static web server, signed with the maker's key, and writes the version
// server's answer.
#include "commands.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

void printError(const QString &text)
{
    std::fprintf(stderr, "vxpublish: %s\n", qPrintable(text));
}

std::optional<int> parseCommandLine(QCommandLineParser &parser, const QStringList &arguments,
                                    const QCommandLineOption &help)
{
    if (!parser.parse(arguments)) {
        printError(parser.errorText());
        return kExitUsage;
    }
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return kExitOk;
    }
    return std::nullopt;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // A release directory named like a command is given as ./versions, for example.
    if (arguments.value(1) == QLatin1String("versions"))
        return versionsCommand(arguments);
    if (arguments.value(1) == QLatin1String("verify"))
        return verifyCommand(arguments);
    if (arguments.value(1) == QLatin1String("channel"))
        return channelCommand(arguments);
    return publishCommand(arguments);
}
