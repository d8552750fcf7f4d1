// vxpublish: publishes releases of the client and the updater as a tree for a
// static web server, signed with the maker's key, and writes the version
// server's answer.
#include "commands.h"

#include <QCoreApplication>
#include <cstdio>

void printError(const QString &text)
{
    std::fprintf(stderr, "vxpublish: %s\n", qPrintable(text));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // A release directory named like a command is given as ./versions, for example.
    if (arguments.value(1) == QLatin1String("versions"))
        return versionsCommand(arguments.mid(1));
    if (arguments.value(1) == QLatin1String("verify"))
        return verifyCommand(arguments.mid(1));
    if (arguments.value(1) == QLatin1String("channel"))
        return channelCommand(arguments.mid(1));
    return publishCommand(arguments);
}
