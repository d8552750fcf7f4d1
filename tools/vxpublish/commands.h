#pragma once

#include <QByteArray>
#include <QStringList>
#include <optional>

class QCommandLineOption;
class QCommandLineParser;

// Exit codes of every vxpublish command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the command ran and refused or failed; the message says why
constexpr int kExitUsage = 2;  // the command line is wrong

// Each takes the whole command line and returns the exit code.
int publishCommand(const QStringList &arguments);
int versionsCommand(const QStringList &arguments);
int verifyCommand(const QStringList &arguments);
int channelCommand(const QStringList &arguments);

// Prints "vxpublish: <text>" to standard error.
void printError(const QString &text);
// Parses `arguments` into `parser`. A wrong command line is told on standard error
// and a request for `help` answered on standard output; either gives the exit code.
std::optional<int> parseCommandLine(QCommandLineParser &parser, const QStringList &arguments,
                                    const QCommandLineOption &help);
// The public key file given with `option`, or the key built into the tool; false
// with a message when the file cannot be read or is empty.
bool readPublicKey(const QCommandLineParser &parser, const QCommandLineOption &option, QByteArray &key);
