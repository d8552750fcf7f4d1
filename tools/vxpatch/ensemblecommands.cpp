/*
 * Implements the mkpatch and apply commands. mkpatch reads OLD and NEW into memory, generates an
 * ensemble patch, saves it through SaveOutput and prints a summary of how executables were paired
 * and how large each stream came out. apply hands the three paths to the patcher, which writes the
 * result into an OutputFile's temporary path; the result is committed only on success. Both
 * commands check for an empty OLD file with stat before anything else: mkpatch refuses one, while
 * apply only warns.
 */
#include "commands.h"
#include "ensembleapplier.h"
#include "ensemblepatchgenerator.h"
#include "inputfile.h"
#include "outputfile.h"
#include "streams.h"

#include <cstdio>
#include <sys/stat.h>

namespace {

// The updater patches an installed file by mapping it, which an empty file cannot
// be; a patch from one could never be applied, so neither command takes one.
bool isEmptyFile(const std::string &path)
{
    // Only an existing regular file of size zero counts; a missing path, a directory or a device
    // gives false, so the later open reports those cases itself.
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

void reportEmptyOld(const std::string &path)
{
    std::fprintf(stderr,
                 "vxpatch: %s is empty; an ensemble patch cannot be applied to an empty file, ship the new "
                 "file whole\n",
                 path.c_str());
}

} // namespace

int RunMkpatch(const CommandArguments &arguments)
{
    // Checked before opening, because InputFile::open accepts an empty file as valid input.
    if (isEmptyFile(arguments.positional(0))) {
        reportEmptyOld(arguments.positional(0));
        return kExitFailure;
    }
    InputFile oldFile;
    InputFile newFile;
    if (!oldFile.open(arguments.positional(0)) || !newFile.open(arguments.positional(1)))
        return kExitFailure;
    vxpatch::ByteSink patch;
    vxpatch::EnsemblePatchSummary summary;
    // The request travels in the summary itself; the per-stream report below prints only when this
    // is set and at least one pair was made.
    summary.programStreamDetail = arguments.has("--streams");
    const vxpatch::PatchStatus status = vxpatch::GenerateEnsemblePatch(
        oldFile.data(), oldFile.size(), newFile.data(), newFile.size(), patch, &summary);
    if (status != vxpatch::kPatchOk) {
        std::fprintf(stderr, "vxpatch: could not make a patch: %s (%d)\n", vxpatch::PatchStatusName(status),
                     int(status));
        return kExitFailure;
    }
    if (!SaveOutput(arguments.positional(2), patch.Data(), patch.Length()))
        return kExitFailure;
    // The suffix tells why pairs were found but not used; fellBack wins over plainDiffChosen when
    // both are set.
    std::printf("executables: %zu in old, %zu in new; %zu paired%s\n", summary.oldElements,
                summary.newElements, summary.pairs.size(),
                summary.fellBack          ? " (dropped: the pairs did not verify)"
                : summary.plainDiffChosen ? " (dropped: the plain diff is smaller)"
                                          : "");
    // Skipped when both sizes are zero; a zero plain size alone means the plain diff was not
    // built, as the suffix says.
    if (summary.ensemblePatchSize != 0 || summary.plainPatchSize != 0)
        std::printf("patch with the executables paired: %zu bytes; plain diff: %zu bytes%s\n",
                    summary.ensemblePatchSize, summary.plainPatchSize,
                    summary.plainPatchSize == 0 ? " (not made: its estimate is clearly larger)" : "");
    for (const vxpatch::EnsemblePatchSummary::Pair &pair : summary.pairs)
        std::printf("  %s old %zu+%zu -> new %zu+%zu\n", vxpatch::ExecutableTypeName(pair.type),
                    pair.oldOffset, pair.oldLength, pair.newOffset, pair.newLength);
    std::printf("body streams: elements %zu, parameter diff %zu, program diff %zu, final diff %zu\n",
                summary.streamSizes[0], summary.streamSizes[1], summary.streamSizes[2],
                summary.streamSizes[3]);
    if (summary.programStreamDetail && !summary.pairs.empty()) {
        // Stream order of an encoded program.
        static const char *const names[] = {"origins",    "ops",        "copy_bytes",  "abs32_ix", "rel32_ix",
                                            "abs32_rvas", "rel32_rvas", "copy_counts", "unused",   "unused"};
        std::printf("program streams (new bytes / diff of the stream alone):");
        // Ten slots match the ten names. A slot prints when it has new bytes or when its diff
        // exceeds 16 bytes: new 0 with diff 12 is left out, while new 0 with diff 20 is shown.
        for (size_t i = 0; i < 10; ++i) {
            if (summary.programStreamNew[i] != 0 || summary.programStreamDiff[i] > 16)
                std::printf(" %s %zu/%zu", names[i], summary.programStreamNew[i],
                            summary.programStreamDiff[i]);
        }
        std::printf("\n");
    }
    std::printf("patch: %zu bytes\n", patch.Length());
    return kExitSuccess;
}

int RunApply(const CommandArguments &arguments)
{
    // Only a warning here: the patcher is still called and reports its own status.
    if (isEmptyFile(arguments.positional(0)))
        reportEmptyOld(arguments.positional(0));
    // The patcher writes the file itself, into the temporary file, so that a full
    // disk or a failed check never leaves a truncated result under the name.
    OutputFile output;
    // Starts as a file I/O error, so a failed create reports that status without the patcher
    // running.
    vxpatch::PatchStatus status = vxpatch::kFileIoError;
    if (output.create(arguments.positional(2))) {
        status = vxpatch::ApplyEnsemblePatch(arguments.positional(0).c_str(), arguments.positional(1).c_str(),
                                             output.temporaryPath().c_str());
        // A commit failure after a good patch is reported as a file I/O error; commit removes the
        // temporary file itself when it fails.
        if (status == vxpatch::kPatchOk && !output.commit())
            status = vxpatch::kFileIoError;
    }
    if (status == vxpatch::kPatchOk)
        return kExitSuccess;
    std::fprintf(stderr, "vxpatch: %s (%d)\n", vxpatch::PatchStatusName(status), int(status));
    // The patch status number becomes the exit status, as the apply usage text promises, so a
    // script can tell the failures apart.
    return int(status);
}
