// vxpatch: the makers' command-line front end of the binary patcher.

#include "allocationpolicy.h"
#include "commands.h"
#include "outputfile.h"
#include "stderrlog.h"

#include <cstdio>
#include <cstring>

namespace {

// Each entry gives the name, synopsis, summary, count of positional arguments, accepted options
// with a flag for whether each takes a value, and the handler. main matches argv[1] against the
// names in this order.
const Command kCommands[] = {
    {"pack", "IN OUT", "store IN as a preprocessed LZMA2 file", 2, {}, RunPack},
    {"unpack", "IN OUT", "unpack a preprocessed LZMA2 file", 2, {}, RunUnpack},
    {"diff",
     "OLD NEW OUT [--header] [--method 0|1|2]",
     "write a diff stream that rebuilds NEW from OLD (method 1 unless given)",
     3,
     {{"--header", false}, {"--method", true}},
     RunDiff},
    {"applydiff",
     "OLD DIFF OUT [--header]",
     "rebuild a file from OLD and a diff stream",
     3,
     {{"--header", false}},
     RunApplyDiff},
    {"mkpatch",
     "OLD NEW PATCH [--streams]",
     "write an ensemble patch that turns OLD into NEW; --streams also reports the size of each program "
     "stream",
     3,
     {{"--streams", false}},
     RunMkpatch},
    {"apply",
     "OLD PATCH NEW",
     "apply an ensemble patch; on failure the exit status is the patch status number",
     3,
     {},
     RunApply},
};

void PrintUsage(FILE *to)
{
    std::fprintf(to, "usage: vxpatch COMMAND ARGUMENTS\n\ncommands:\n");
    for (const Command &command : kCommands)
        std::fprintf(to, "  %s %s\n      %s\n", command.name, command.synopsis, command.summary);
    std::fprintf(to, "\n--header selects the diff stream form that starts with \"VXDIFF10\" and a checksum.\n"
                     "Outputs appear only when complete: a new name or a regular file (also through a link)\n"
                     "is replaced by renaming, a device or pipe such as /dev/stdout is written into.\n"
                     "Exit status 0 on success, 1 on failure; errors are logged to standard error.\n");
}

void PrintCommandUsage(const Command &command, FILE *to)
{
    std::fprintf(to, "usage: vxpatch %s %s\n", command.name, command.synopsis);
}

bool IsHelp(const char *argument)
{
    return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

} // namespace

int UsageError(const std::string &message)
{
    std::fprintf(stderr, "vxpatch: %s\n", message.c_str());
    return kUsageError;
}

// Creates, writes and commits in that order; the && chain stops at the first failure, and an
// OutputFile left uncommitted removes its temporary file when it goes out of scope.
bool SaveOutput(const std::string &path, const void *data, size_t size)
{
    OutputFile output;
    return output.create(path) && output.write(data, size) && output.commit();
}

int main(int argc, char **argv)
{
    vxpatch::KeepLargeAllocationsMapped();
    // With no command at all, the usage goes to standard error and the exit status is a failure;
    // an explicit help request prints it on standard output and succeeds.
    if (argc < 2) {
        PrintUsage(stderr);
        return kExitFailure;
    }
    if (IsHelp(argv[1]) || std::strcmp(argv[1], "help") == 0) {
        PrintUsage(stdout);
        return kExitSuccess;
    }
    for (const Command &command : kCommands) {
        if (std::strcmp(argv[1], command.name) != 0)
            continue;
        // Help is looked for only up to a "--"; after it, --help and -h are left to the parser as
        // ordinary arguments.
        std::vector<std::string> rest(argv + 2, argv + argc);
        for (const std::string &argument : rest) {
            if (argument == "--")
                break;
            if (IsHelp(argument.c_str())) {
                PrintCommandUsage(command, stdout);
                return kExitSuccess;
            }
        }
        CommandArguments arguments;
        int status;
        // The options table decides which arguments take a value; on a parse failure the parser's
        // message is shown through UsageError.
        if (!arguments.parse(rest, command.positionalCount, command.options)) {
            status = UsageError(arguments.error());
        } else {
            // The log exists only while the handler runs, so the patcher's errors and warnings
            // reach standard error during it; parse errors above are printed directly.
            StderrLog log;
            status = command.run(arguments);
        }
        // A handler may also return kUsageError itself. Either way the command's usage line
        // follows on standard error, and the exit status becomes kExitFailure rather than
        // kUsageError's own value.
        if (status == kUsageError) {
            PrintCommandUsage(command, stderr);
            return kExitFailure;
        }
        return status;
    }
    // Reached only when no entry's name matched argv[1].
    std::fprintf(stderr, "vxpatch: unknown command %s\n", argv[1]);
    PrintUsage(stderr);
    return kExitFailure;
}
