#ifndef VXPATCH_INSTRUCTIONPROGRAM_H
#define VXPATCH_INSTRUCTIONPROGRAM_H

#include "executabletype.h"
#include "growablearray.h"
#include "instruction.h"
#include "label.h"
#include "labelnodepool.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vxpatch {

class EncodedProgram;

// What a disassembler makes of an executable: played back in order the
// instructions reproduce its bytes, with code and data references turned into
// references to labels. Every operation returns false when memory runs out
// (and the reference emitters when given no label).
//
// The program is a vector of instruction pointers: byte instructions point at
// one of 256 shared instructions, the others live in blocks owned by the
// program, so that a program costs 8 bytes per byte and 32 per reference.
//
// Where only the encoded form is wanted, the instructions need not be held at
// all: a kLabelsOnly program keeps just the referenced rvas while a
// disassembler runs, and once StartDirectEncoding has turned them into labels,
// a second run of the same disassembler over the same image feeds each
// instruction straight to the encoder. The result is the encoded program a
// stored program would give.
class InstructionProgram
{
public:
    // Labels with this many references or fewer are dropped by TrimLabels.
    static constexpr int32_t kLabelTrimThreshold = 5;

    // A kStoreTrimmed program (for ARM, whose branches make many labels that
    // trimming drops) takes two runs of the disassembler: the first only counts
    // the references to each rel32 address, the second (after
    // StartTrimmedStore) stores the instructions as a kStore program would
    // after TrimLabels, without ever making the trimmed labels or their branches.
    enum class Mode
    {
        kStore,
        kLabelsOnly,
        kStoreTrimmed,
    };

    explicit InstructionProgram(ExecutableType kind, Mode mode = Mode::kStore);
    ~InstructionProgram();
    InstructionProgram(const InstructionProgram &) = delete;
    InstructionProgram &operator=(const InstructionProgram &) = delete;

    ExecutableType kind() const { return m_kind; }
    uint64_t image_base() const { return m_imageBase; }
    void set_image_base(uint64_t base) { m_imageBase = base; }

    // Makes room for `count` instructions in one allocation; a disassembler
    // that knows how many references it found calls it before emitting.
    bool ReserveInstructions(size_t count);

    bool EmitOrigin(uint32_t rva);
    bool EmitPeRelocs();
    bool EmitElfRelocs();
    bool EmitElfArmRelocs();
    bool EmitByte(uint8_t value);
    bool EmitBytes(const uint8_t *bytes, size_t length);
    bool EmitRel32(Label *label);
    bool EmitAbs32(Label *label);
    // `instruction` points at the branch in the image; `opSize` is its length (2 or 4; more fails).
    bool EmitRel32Arm(uint16_t op, Label *label, const uint8_t *instruction, uint16_t opSize);

    // In the first run of a kLabelsOnly program only the references and the
    // room their encoding takes are kept, so a disassembler may count instead
    // of emitting: CountBytes stands for EmitBytes, CountRel32 for a reference
    // to rva through FindOrMakeRel32Label and EmitRel32 (armOpSize 0) or
    // EmitRel32Arm. False when memory runs out or armOpSize is over 4.
    bool CountsOnly() const { return m_mode == Mode::kLabelsOnly && m_encoder == nullptr; }
    void CountBytes(size_t length)
    {
        ++m_emitted.ops;
        m_emitted.copyBytes += length;
    }
    bool CountRel32(uint32_t rva, uint16_t armOpSize);

    // The label for rva, created with index -1 when new; each call counts one reference.
    // nullptr when memory runs out, and in the direct run for an rva the first run did not see.
    // A kLabelsOnly program hands out a label that only lives until the next call, which is
    // all a disassembler needs: it emits the reference right away.
    Label *FindOrMakeRel32Label(uint32_t rva);
    Label *FindOrMakeAbs32Label(uint32_t rva);

    // abs32 labels, then rel32 labels, each in ascending rva order, get 0, 1, 2, ...
    // Nothing to do when encoding directly: the labels keep the first run's indexes.
    void DefaultAssignIndexes();
    // ARM only: drops rel32 labels with few references and turns their branches
    // back into plain bytes. False when such a branch has no bytes to fall back on.
    bool TrimLabels();
    // nullptr when memory runs out.
    std::unique_ptr<EncodedProgram> Encode() const;

    // For a kLabelsOnly program after its disassembly and TrimLabels: an encoded
    // program with the labels defined and room for the ops, into which this
    // program encodes what is emitted from then on, so it must live until the
    // second run is over. nullptr when memory runs out.
    std::unique_ptr<EncodedProgram> StartDirectEncoding();
    // For a kStoreTrimmed program after its counting run: the instructions
    // emitted from then on are stored. False when memory runs out.
    bool StartTrimmedStore();
    // Whether IsCopiedBranch can be true: only in the direct run of a trimmed program.
    bool CopiesBranches() const { return m_encoder != nullptr && m_labelsTrimmed; }
    // In the direct run: whether an ARM branch to rva is copied as its bytes,
    // its label trimmed. False for a label the first run did not make.
    bool IsCopiedBranch(uint32_t rva);
    // After a failed direct or trimmed run: whether it failed on a trimmed branch without bytes.
    bool trimFailed() const { return m_trimFailed; }

    const std::vector<Instruction *> &instructions() const { return m_instructions; }
    // Frees the stored instructions and keeps the labels, for a program of
    // which only the labels are used from then on.
    void ReleaseInstructions();
    // Only a kStore program keeps its labels in maps.
    const LabelMap &rel32_labels() const { return m_rel32Labels; }
    const LabelMap &abs32_labels() const { return m_abs32Labels; }

private:
    // What an encoded program needs room for: every instruction is at most one op.
    struct EncodedSize
    {
        size_t ops = 0;
        size_t origins = 0;
        size_t copyBytes = 0;
        size_t abs32 = 0;
        size_t rel32 = 0;

        void Add(const Instruction &instruction);
    };

    // An encoded program with the labels defined (trimmed ones left out) and room for `size`.
    std::unique_ptr<EncodedProgram> NewEncodedProgram(const EncodedSize &size) const;
    // Stores, counts or encodes the instruction, as the mode says.
    bool Put(const Instruction &instruction);
    // The first run of a kStoreTrimmed program, which only counts.
    bool Counting() const { return m_mode == Mode::kStoreTrimmed && !m_rel32Table.sealed(); }
    // Extends the stored copy before when `instruction` copies the bytes right
    // after it: the encoding joins adjacent copies anyway.
    bool JoinCopy(const Instruction &instruction);
    // Appends a new instruction, nullptr when memory runs out.
    Instruction *Emit(InstructionKind kind);
    bool Append(Instruction *instruction);
    bool EncodeDirect(const Instruction &instruction);

    // The labels of one kind of a kLabelsOnly program. The first run appends
    // every referenced rva (4 bytes a reference); Seal sorts them and merges
    // each run of equal rvas into one label, so that a label's index is its
    // place in the array, and the direct run finds it by a binary search.
    class LabelTable
    {
    public:
        LabelTable() = default;
        LabelTable(const LabelTable &) = delete;
        LabelTable &operator=(const LabelTable &) = delete;

        bool AddReference(uint32_t rva);
        // Turns the references into labels; with `counted`, keeps how often
        // each one is referenced (up to 255, enough for trimming), else
        // count() is 0. Once done, later calls do nothing.
        bool Seal(bool counted);
        size_t size() const { return m_rvas.size(); }
        bool sealed() const { return m_sealed; }
        uint32_t rva(size_t index) const { return m_rvas[index]; }
        int32_t count(size_t index) const { return m_counts.empty() ? 0 : m_counts[index]; }
        // The sealed label for rva, valid until the next call; nullptr if there is none.
        Label *Find(uint32_t rva, bool numbered);
        // Whether rva is a label of `threshold` references or fewer. The walk of
        // a trimmed program asks it of every branch, so a counted table keeps
        // one bit per address from the first to the last such label, where
        // that takes at most `maxBytes`. False when memory runs out.
        bool IndexFewReferences(int32_t threshold, size_t maxBytes);
        bool HasFewReferences(uint32_t rva);

    private:
        // Indexes the sorted rvas by their high bits, so that a lookup searches a few labels only.
        bool BuildBuckets();

        GrowableArray<uint32_t> m_rvas;
        // m_bucketStart[b] is the first label whose rva >> m_bucketShift is at least b.
        std::vector<uint32_t> m_bucketStart;
        unsigned m_bucketShift = 0;
        bool m_sealed = false;
        std::vector<uint8_t> m_counts;
        Label m_found;
        int32_t m_fewThreshold = -1;
        // Without the index HasFewReferences looks the label up.
        bool m_fewIndexed = false;
        // Bit i is set when m_fewFirst + i is a label of few references.
        std::vector<uint64_t> m_fewBits;
        uint32_t m_fewFirst = 0;
        uint32_t m_fewLast = 0;
    };
    // The map's label in a kStore program, else the table's.
    Label *FindOrMakeLabel(LabelMap &labels, LabelTable &table, uint32_t rva);
    bool IsTrimmed(int32_t count) const;

    ExecutableType m_kind;
    Mode m_mode;
    uint64_t m_imageBase = 0;
    std::vector<Instruction *> m_instructions;
    // One per byte value, made by the first EmitByte.
    std::unique_ptr<Instruction[]> m_byteInstructions;
    // Blocks of non-byte instructions; only the last one has free entries.
    std::vector<std::unique_ptr<Instruction[]>> m_blocks;
    size_t m_blockSize = 0;
    size_t m_blockUsed = 0;
    // Declared before the maps, which give their nodes back to it when destroyed.
    LabelNodePool m_labelPool;
    LabelMap m_rel32Labels;
    LabelMap m_abs32Labels;

    // Without stored instructions, trimmed labels stay in the tables and are told by their count.
    bool m_labelsTrimmed = false;
    // Whether DefaultAssignIndexes ran: until then a label's index is -1.
    bool m_numbered = false;
    bool m_trimFailed = false;
    EncodedSize m_emitted;
    // Set by StartDirectEncoding: where emitted instructions go from then on.
    EncodedProgram *m_encoder = nullptr;
    LabelTable m_rel32Table;
    LabelTable m_abs32Table;
    // What FindOrMake*Label returns in the first kLabelsOnly or kStoreTrimmed run.
    Label m_reference;
    // What FindOrMakeRel32Label of a kStoreTrimmed program returns for a trimmed address.
    Label m_trimmedBranch;
};

} // namespace vxpatch

#endif
