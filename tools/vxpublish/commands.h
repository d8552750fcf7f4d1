#pragma once

#include <QByteArray>
#include <QStringList>

class QCommandLineOption;
class QCommandLineParser;

// Exit codes of every vxpublish command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the command ran and refused or failed; the message says why
constexpr int kExitUsage = 2;  // the command line is wrong

// Each takes the arguments from the command's name on and returns the exit code.
int publishCommand(const QStringList &arguments);
int versionsCommand(const QStringList &arguments);
int verifyCommand(const QStringList &arguments);
int channelCommand(const QStringList &arguments);

// Prints "vxpublish: <text>" to standard error.
void printError(const QString &text);
// The public key file given with `option`, or the key built into the tool; false
// with a message when the file cannot be read or is empty.
bool readPublicKey(const QCommandLineParser &parser, const QCommandLineOption &option, QByteArray &key);
