#include "labelmatcher.h"

#include "diffstreamgenerator.h"
#include "instructionprogram.h"
#include "streams.h"
#include "withinmemory.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace vxpatch {

namespace {

// Positions are 32-bit: the alignment takes skeletons below 2 GiB only.
struct Reference
{
    uint32_t position;
    bool abs32;
    Label *label;
};

// Where an origin put the program's address: the skeleton bytes from
// `position` on stand at `rva` onwards, up to the next origin.
struct Placement
{
    size_t position;
    uint32_t rva;
    size_t length;
};

// The program's bytes with every reference field blanked, and where the references stood.
struct Skeleton
{
    std::vector<uint8_t> bytes;
    std::vector<Reference> references;
    std::vector<Placement> placements; // in skeleton order

    // The skeleton position of the byte at `rva`.
    bool PositionOf(uint32_t rva, size_t &position) const
    {
        for (const Placement &placement : placements) {
            if (rva >= placement.rva && rva - placement.rva < placement.length) {
                position = placement.position + (rva - placement.rva);
                return true;
            }
        }
        return false;
    }

    // The address of the skeleton byte at `position`.
    bool RvaAt(size_t position, uint32_t &rva) const
    {
        auto after =
            std::upper_bound(placements.begin(), placements.end(), position,
                             [](size_t p, const Placement &placement) { return p < placement.position; });
        if (after == placements.begin())
            return false;
        const Placement &placement = *std::prev(after);
        if (position - placement.position >= placement.length)
            return false;
        rva = placement.rva + uint32_t(position - placement.position);
        return true;
    }
};

// The bytes an instruction puts into the skeleton; a reference holds its place
// with zeros, an ARM branch with its compressed op.
size_t SkeletonLength(const Instruction &instruction)
{
    switch (instruction.kind) {
    case BYTE:
        return 1;
    case MULTIPLEBYTES:
        return instruction.length;
    case REL32:
    case ABS32:
        return 4;
    case REL32ARM:
        return std::min<size_t>(instruction.opSize, 4);
    case ORIGIN:
    case MAKE_PE_RELOCATION_TABLE:
    case MAKE_ELF_RELOCATION_TABLE:
    case MAKE_ELF_ARM_RELOCATION_TABLE:
        break;
    }
    return 0;
}

bool IsReference(const Instruction &instruction)
{
    return instruction.kind == REL32 || instruction.kind == ABS32 || instruction.kind == REL32ARM;
}

// False when the skeleton is too large to align or memory runs out.
bool BuildSkeleton(const InstructionProgram &program, Skeleton &skeleton)
{
    // Allocated once at its size: grown by doubling, the two skeletons took up to
    // twice what they hold.
    size_t length = 0, references = 0;
    for (const Instruction *instruction : program.instructions()) {
        length += SkeletonLength(*instruction);
        references += IsReference(*instruction);
    }
    if (length > size_t(INT32_MAX))
        return false;
    skeleton.bytes.reserve(length);
    skeleton.references.reserve(references);
    skeleton.placements.push_back(Placement{0, 0, 0});
    for (const Instruction *instruction : program.instructions()) {
        if (instruction->kind == ORIGIN)
            skeleton.placements.push_back(Placement{skeleton.bytes.size(), instruction->value, 0});
        const uint32_t position = uint32_t(skeleton.bytes.size());
        switch (instruction->kind) {
        case BYTE:
            skeleton.bytes.push_back(uint8_t(instruction->value));
            break;
        case MULTIPLEBYTES:
            skeleton.bytes.insert(skeleton.bytes.end(), instruction->bytes,
                                  instruction->bytes + instruction->length);
            break;
        case REL32:
        case ABS32:
            skeleton.references.push_back(
                Reference{position, instruction->kind == ABS32, instruction->label});
            skeleton.bytes.insert(skeleton.bytes.end(), 4, 0);
            break;
        case REL32ARM: {
            // The compressed op keeps the branch kind and condition, which should align too.
            skeleton.references.push_back(Reference{position, false, instruction->label});
            const uint8_t op[4] = {uint8_t(instruction->armOp), uint8_t(instruction->armOp >> 8), 0, 0};
            skeleton.bytes.insert(skeleton.bytes.end(), op, op + SkeletonLength(*instruction));
            break;
        }
        case ORIGIN:
        case MAKE_PE_RELOCATION_TABLE:
        case MAKE_ELF_RELOCATION_TABLE:
        case MAKE_ELF_ARM_RELOCATION_TABLE:
            break;
        }
    }
    for (size_t i = 0; i < skeleton.placements.size(); ++i) {
        const size_t end =
            i + 1 < skeleton.placements.size() ? skeleton.placements[i + 1].position : skeleton.bytes.size();
        skeleton.placements[i].length = end - skeleton.placements[i].position;
    }
    return true;
}

struct AlignedBlock
{
    size_t newStart;
    size_t oldStart;
    size_t length;
};

// An alignment that keeps to long approximate matches votes for fewer wrong
// label pairs than one that jumps to every short exact match: on the
// executable corpus this value makes patches about 1% smaller than the
// diff's default.
constexpr int kAlignmentMinGain = 32;

// The copy steps of a plain diff from old to new: stretches of new bytes that
// stand for old bytes.
bool Align(const std::vector<uint8_t> &oldBytes, const std::vector<uint8_t> &newBytes,
           std::vector<AlignedBlock> &blocks)
{
    ByteSink diff;
    if (!GenerateDiffStream(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size(),
                            kDiffMethodPlain, false, diff, kAlignmentMinGain))
        return false;
    ByteSource source(diff.Data(), diff.Length());
    uint8_t method = 0;
    uint32_t newSize = 0, controlLength = 0, diffLength = 0, extraLength = 0;
    if (!source.Read(&method, 1) || !source.ReadVarint32(newSize) || !source.ReadVarint32(controlLength) ||
        !source.ReadVarint32(diffLength) || !source.ReadVarint32(extraLength))
        return false;
    ByteSource control;
    if (!source.ShareSubstream(controlLength, control))
        return false;
    int64_t newPosition = 0;
    int64_t oldPosition = 0;
    while (!control.Empty()) {
        int32_t copy = 0, extra = 0, seek = 0;
        if (!control.ReadVarint32Signed(copy) || !control.ReadVarint32Signed(extra) ||
            !control.ReadVarint32Signed(seek))
            return false;
        if (copy > 0)
            blocks.push_back(AlignedBlock{size_t(newPosition), size_t(oldPosition), size_t(copy)});
        newPosition += int64_t(copy) + extra;
        oldPosition += int64_t(copy) + seek;
    }
    return true;
}

struct Vote
{
    Label *newLabel;
    const Label *oldLabel;
};

struct Candidate
{
    int votes;
    Label *newLabel;
    const Label *oldLabel;
};

// The alignment also pairs the places the labels point to: a new label whose
// target lies in aligned bytes votes once for the old label at the aligned old
// address. This settles labels that few aligned references use, such as
// functions whose callers all changed. On the executable corpus the patches
// of most pairs get 0.5 to 3.5% smaller; giving the target the weight of
// several references makes them larger again.
void AddTargetVotes(const Skeleton &oldSkeleton, const Skeleton &newSkeleton,
                    const std::vector<AlignedBlock> &blocks, const std::vector<Label *> &newLabels,
                    const LabelMap &oldLabels, std::vector<Vote> &votes)
{
    for (Label *label : newLabels) {
        size_t position = 0;
        if (!newSkeleton.PositionOf(label->rva, position))
            continue;
        auto after = std::upper_bound(blocks.begin(), blocks.end(), position,
                                      [](size_t p, const AlignedBlock &block) { return p < block.newStart; });
        if (after == blocks.begin())
            continue;
        const AlignedBlock &aligned = *std::prev(after);
        uint32_t oldRva = 0;
        if (position - aligned.newStart >= aligned.length ||
            !oldSkeleton.RvaAt(aligned.oldStart + (position - aligned.newStart), oldRva))
            continue;
        auto old = oldLabels.find(oldRva);
        if (old != oldLabels.end())
            votes.push_back(Vote{label, &old->second});
    }
}

// One past the highest index of the labels; the indexes below it are what
// the index tables of the matching cover.
size_t IndexLimit(const LabelMap &labels)
{
    int32_t limit = 0;
    for (const auto &entry : labels)
        limit = std::max(limit, entry.second.index + 1);
    return size_t(limit);
}

bool HasIndex(int32_t index, size_t limit)
{
    return index >= 0 && size_t(index) < limit;
}

void AssignIndexes(std::vector<Vote> &votes, const LabelMap &oldLabels, const std::vector<Label *> &newLabels)
{
    std::sort(votes.begin(), votes.end(), [](const Vote &a, const Vote &b) {
        return a.newLabel->rva != b.newLabel->rva ? a.newLabel->rva < b.newLabel->rva
                                                  : a.oldLabel->rva < b.oldLabel->rva;
    });
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < votes.size();) {
        size_t j = i;
        while (j < votes.size() && votes[j].newLabel == votes[i].newLabel &&
               votes[j].oldLabel == votes[i].oldLabel)
            ++j;
        candidates.push_back(Candidate{int(j - i), votes[i].newLabel, votes[i].oldLabel});
        i = j;
    }
    votes.clear();
    votes.shrink_to_fit();
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.votes > b.votes; });

    // Flat tables rather than trees, which cost 48 bytes a label: which old
    // indexes are taken, and a new label is assigned once its index is no longer -1.
    const size_t oldIndexes = IndexLimit(oldLabels);
    std::vector<bool> takenIndexes(oldIndexes);
    for (Label *label : newLabels)
        label->index = -1;
    auto takeIndex = [&](Label *label, int32_t index) {
        if (!HasIndex(index, oldIndexes) || takenIndexes[size_t(index)])
            return false;
        label->index = index;
        takenIndexes[size_t(index)] = true;
        return true;
    };
    std::vector<std::pair<uint32_t, uint32_t>> shifts; // new rva of a voted label, old rva minus new rva
    for (const Candidate &candidate : candidates) {
        if (candidate.newLabel->index == -1 && takeIndex(candidate.newLabel, candidate.oldLabel->index))
            shifts.emplace_back(candidate.newLabel->rva, candidate.oldLabel->rva - candidate.newLabel->rva);
    }
    candidates.clear();
    candidates.shrink_to_fit();
    // Each new label is voted in once, so the rvas are distinct.
    std::sort(shifts.begin(), shifts.end());

    // A label no aligned reference vouched for most likely moved as its
    // neighbours did: try the old address that the shift of the nearest matched
    // label below, then above it, gives, and then the same address.
    auto take = [&](Label *label, uint32_t oldRva) {
        auto old = oldLabels.find(oldRva);
        return old != oldLabels.end() && takeIndex(label, old->second.index);
    };
    for (Label *label : newLabels) {
        if (label->index != -1)
            continue;
        auto above = std::upper_bound(shifts.begin(), shifts.end(), label->rva,
                                      [](uint32_t rva, const auto &shift) { return rva < shift.first; });
        if (above != shifts.begin() && take(label, label->rva + std::prev(above)->second))
            continue;
        if (above != shifts.end() && take(label, label->rva + above->second))
            continue;
        take(label, label->rva);
    }

    int32_t nextIndex = int32_t(oldIndexes);
    // newLabels is in ascending rva order, so fresh indexes follow the addresses.
    for (Label *label : newLabels) {
        if (label->index == -1)
            label->index = nextIndex++;
    }
}

// An old label that no new label took leaves a hole in the new program's
// address list, which the encoding fills with the entry before it: the diff of
// the delta-coded addresses then changes twice around every hole. Filled
// instead with the old address moved as the matched label before it moved, the
// entry keeps its old delta. Labels made for this have no references; where
// such an address is already a new label's, the hole stays. False when memory
// runs out.
bool FillUnusedIndexes(const LabelMap &oldLabels, InstructionProgram &newProgram, bool abs32)
{
    const LabelMap &newLabels = abs32 ? newProgram.abs32_labels() : newProgram.rel32_labels();
    // The new rva of each old index that a new label took.
    const size_t oldIndexes = IndexLimit(oldLabels);
    std::vector<uint32_t> newRvaByIndex(oldIndexes);
    std::vector<bool> taken(oldIndexes);
    for (const auto &entry : newLabels) {
        if (HasIndex(entry.second.index, oldIndexes) && !taken[size_t(entry.second.index)]) {
            newRvaByIndex[size_t(entry.second.index)] = entry.second.rva;
            taken[size_t(entry.second.index)] = true;
        }
    }
    // The old labels in index order; an index held twice counts once, the lowest rva's.
    std::vector<std::pair<int32_t, uint32_t>> oldRvaByIndex;
    oldRvaByIndex.reserve(oldLabels.size());
    for (const auto &entry : oldLabels)
        oldRvaByIndex.emplace_back(entry.second.index, entry.second.rva);
    std::stable_sort(oldRvaByIndex.begin(), oldRvaByIndex.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    oldRvaByIndex.erase(std::unique(oldRvaByIndex.begin(), oldRvaByIndex.end(),
                                    [](const auto &a, const auto &b) { return a.first == b.first; }),
                        oldRvaByIndex.end());
    std::vector<std::pair<int32_t, uint32_t>> fills;
    uint32_t shift = 0;
    for (const auto &[index, oldRva] : oldRvaByIndex) {
        if (HasIndex(index, oldIndexes) && taken[size_t(index)])
            shift = newRvaByIndex[size_t(index)] - oldRva;
        else if (!newLabels.count(oldRva + shift))
            fills.emplace_back(index, oldRva + shift);
    }
    oldRvaByIndex.clear();
    oldRvaByIndex.shrink_to_fit();
    for (const auto &[index, rva] : fills) {
        if (newLabels.count(rva))
            continue;
        Label *label = abs32 ? newProgram.FindOrMakeAbs32Label(rva) : newProgram.FindOrMakeRel32Label(rva);
        if (label == nullptr)
            return false;
        label->index = index;
        // Counted as a kept label, so that the encoding defines it even where labels were trimmed.
        label->count = InstructionProgram::kLabelTrimThreshold + 1;
    }
    return true;
}

// The distinct labels that the references of one kind use, in ascending rva order.
std::vector<Label *> LabelsOf(const Skeleton &skeleton, bool abs32)
{
    std::vector<Label *> labels;
    for (const Reference &reference : skeleton.references) {
        if (reference.abs32 == abs32)
            labels.push_back(reference.label);
    }
    std::sort(labels.begin(), labels.end(), [](const Label *a, const Label *b) { return a->rva < b->rva; });
    labels.erase(std::unique(labels.begin(), labels.end(),
                             [](const Label *a, const Label *b) { return a->rva == b->rva; }),
                 labels.end());
    return labels;
}

bool Match(InstructionProgram &oldProgram, InstructionProgram &newProgram)
{
    std::vector<AlignedBlock> blocks;
    std::vector<Vote> rel32Votes;
    std::vector<Vote> abs32Votes;
    // Every label of the program is used by at least one instruction, which hands out a writable pointer.
    std::vector<Label *> rel32Labels;
    std::vector<Label *> abs32Labels;
    {
        Skeleton oldSkeleton;
        Skeleton newSkeleton;
        if (!BuildSkeleton(oldProgram, oldSkeleton))
            return false;
        oldProgram.ReleaseInstructions();
        if (!BuildSkeleton(newProgram, newSkeleton) || !Align(oldSkeleton.bytes, newSkeleton.bytes, blocks))
            return false;

        // The old references are in ascending position order; of two at one
        // position (a branch without bytes) the first counts.
        const std::vector<Reference> &oldReferences = oldSkeleton.references;
        size_t block = 0;
        for (const Reference &reference : newSkeleton.references) {
            while (block < blocks.size() &&
                   blocks[block].newStart + blocks[block].length <= reference.position)
                ++block;
            if (block == blocks.size())
                break;
            if (reference.position < blocks[block].newStart)
                continue;
            const size_t oldPosition = blocks[block].oldStart + (reference.position - blocks[block].newStart);
            auto old = std::lower_bound(
                oldReferences.begin(), oldReferences.end(), oldPosition,
                [](const Reference &reference, size_t position) { return reference.position < position; });
            if (old == oldReferences.end() || old->position != oldPosition || old->abs32 != reference.abs32)
                continue;
            (reference.abs32 ? abs32Votes : rel32Votes).push_back(Vote{reference.label, old->label});
        }

        rel32Labels = LabelsOf(newSkeleton, false);
        abs32Labels = LabelsOf(newSkeleton, true);
        AddTargetVotes(oldSkeleton, newSkeleton, blocks, rel32Labels, oldProgram.rel32_labels(), rel32Votes);
        AddTargetVotes(oldSkeleton, newSkeleton, blocks, abs32Labels, oldProgram.abs32_labels(), abs32Votes);
    }
    // The skeletons are gone: the rest needs only the labels and their votes.
    blocks.clear();
    blocks.shrink_to_fit();
    AssignIndexes(rel32Votes, oldProgram.rel32_labels(), rel32Labels);
    AssignIndexes(abs32Votes, oldProgram.abs32_labels(), abs32Labels);
    return FillUnusedIndexes(oldProgram.rel32_labels(), newProgram, false) &&
           FillUnusedIndexes(oldProgram.abs32_labels(), newProgram, true);
}

} // namespace

bool MatchLabels(InstructionProgram &oldProgram, InstructionProgram &newProgram)
{
    return RunWithinMemory([&] { return Match(oldProgram, newProgram); });
}

} // namespace vxpatch
