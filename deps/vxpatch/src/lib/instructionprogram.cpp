#include "instructionprogram.h"

#include "encodedprogram.h"
#include "logmessage.h"
#include "withinmemory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace vxpatch {

InstructionProgram::InstructionProgram(ExecutableType kind, Mode mode)
    : m_kind(kind), m_mode(mode), m_rel32Labels(LabelMap::allocator_type(&m_labelPool)),
      m_abs32Labels(LabelMap::allocator_type(&m_labelPool))
{
}

InstructionProgram::~InstructionProgram() = default;

namespace {

// Instructions per block: small programs stay small, large ones need few blocks.
constexpr size_t kFirstBlock = 64;
constexpr size_t kLargestBlock = 16384;

// `value` is the rva or the byte, as the kind says.
Instruction MakeInstruction(InstructionKind kind, uint32_t value = 0, Label *label = nullptr)
{
    Instruction instruction;
    instruction.kind = kind;
    instruction.value = value;
    instruction.label = label;
    return instruction;
}

// Sorts by 11-bit digits, least significant first, through a scratch array:
// the references of a large program are hundreds of thousands of rvas, which
// a comparison sort took a fifth of an ARM element's encoding to order. A digit
// that all values share is skipped (the high bits of rvas mostly are). Falls
// back to std::sort when there is no memory for the scratch array.
void SortRvas(uint32_t *values, size_t count)
{
    constexpr unsigned kDigitBits = 11;
    constexpr size_t kBuckets = size_t(1) << kDigitBits;
    constexpr size_t kSmall = 1024;
    std::unique_ptr<uint32_t[]> scratch(count < kSmall ? nullptr : new (std::nothrow) uint32_t[count]);
    if (scratch == nullptr) {
        std::sort(values, values + count);
        return;
    }
    uint32_t *from = values;
    uint32_t *to = scratch.get();
    for (unsigned shift = 0; shift < 32; shift += kDigitBits) {
        size_t offsets[kBuckets] = {};
        for (size_t i = 0; i < count; ++i)
            ++offsets[(from[i] >> shift) & (kBuckets - 1)];
        if (offsets[(from[0] >> shift) & (kBuckets - 1)] == count)
            continue;
        size_t start = 0;
        for (size_t &offset : offsets)
            start += std::exchange(offset, start);
        for (size_t i = 0; i < count; ++i)
            to[offsets[(from[i] >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != values)
        std::copy(from, from + count, values);
}

} // namespace

bool InstructionProgram::ReserveInstructions(size_t count)
{
    if (m_mode == Mode::kLabelsOnly || Counting())
        return true;
    if (!RunWithinMemory([&] {
            m_instructions.reserve(count);
            return true;
        }))
        return false;
    return true;
}

bool InstructionProgram::Append(Instruction *instruction)
{
    if (!RunWithinMemory([&] {
            if (m_instructions.size() == m_instructions.capacity())
                m_instructions.reserve(m_instructions.empty() ? 32 : 2 * m_instructions.capacity());
            m_instructions.push_back(instruction);
            return true;
        }))
        return false;
    return true;
}

Instruction *InstructionProgram::Emit(InstructionKind kind)
{
    if (m_blockUsed == m_blockSize) {
        const size_t size = m_blocks.empty() ? kFirstBlock : std::min(2 * m_blockSize, kLargestBlock);
        if (!RunWithinMemory([&] {
                std::unique_ptr<Instruction[]> block(new Instruction[size]);
                m_blocks.push_back(std::move(block));
                return true;
            }))
            return nullptr;
        m_blockSize = size;
        m_blockUsed = 0;
    }
    Instruction *instruction = &m_blocks.back()[m_blockUsed];
    if (!Append(instruction))
        return nullptr;
    ++m_blockUsed;
    instruction->kind = kind;
    return instruction;
}

bool InstructionProgram::JoinCopy(const Instruction &instruction)
{
    if (m_mode != Mode::kStoreTrimmed || instruction.kind != MULTIPLEBYTES || m_instructions.empty())
        return false;
    Instruction *last = m_instructions.back();
    if (last->kind != MULTIPLEBYTES || last->bytes + last->length != instruction.bytes ||
        instruction.length > UINT32_MAX - last->length)
        return false;
    last->length += instruction.length;
    return true;
}

bool InstructionProgram::Put(const Instruction &instruction)
{
    if (m_encoder != nullptr)
        return EncodeDirect(instruction);
    if (m_mode == Mode::kLabelsOnly) {
        m_emitted.Add(instruction);
        // Trimming may turn the branch into a copy of its bytes.
        if (instruction.kind == REL32ARM)
            m_emitted.copyBytes += instruction.opSize;
        return true;
    }
    if (Counting())
        return true;
    if (JoinCopy(instruction))
        return true;
    Instruction *stored = Emit(instruction.kind);
    if (stored == nullptr)
        return false;
    *stored = instruction;
    return true;
}

void InstructionProgram::ReleaseInstructions()
{
    std::vector<Instruction *>().swap(m_instructions);
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_blockSize = 0;
    m_blockUsed = 0;
    m_byteInstructions.reset();
}

bool InstructionProgram::EmitOrigin(uint32_t rva)
{
    return Put(MakeInstruction(ORIGIN, rva));
}

bool InstructionProgram::EmitPeRelocs()
{
    return Put(MakeInstruction(MAKE_PE_RELOCATION_TABLE));
}

bool InstructionProgram::EmitElfRelocs()
{
    return Put(MakeInstruction(MAKE_ELF_RELOCATION_TABLE));
}

bool InstructionProgram::EmitElfArmRelocs()
{
    return Put(MakeInstruction(MAKE_ELF_ARM_RELOCATION_TABLE));
}

bool InstructionProgram::EmitByte(uint8_t value)
{
    if (m_mode == Mode::kLabelsOnly || Counting())
        return Put(MakeInstruction(BYTE, value));
    if (!m_byteInstructions) {
        m_byteInstructions.reset(new (std::nothrow) Instruction[256]);
        if (!m_byteInstructions)
            return false;
        for (uint32_t byte = 0; byte < 256; ++byte) {
            m_byteInstructions[byte].kind = BYTE;
            m_byteInstructions[byte].value = byte;
        }
    }
    return Append(&m_byteInstructions[value]);
}

bool InstructionProgram::EmitBytes(const uint8_t *bytes, size_t length)
{
    // Lengths are 32 bits; a longer run becomes several instructions, which
    // encode to the same copy.
    do {
        const uint32_t part = uint32_t(std::min<size_t>(length, UINT32_MAX));
        Instruction instruction = MakeInstruction(MULTIPLEBYTES);
        instruction.bytes = bytes;
        instruction.length = part;
        if (!Put(instruction))
            return false;
        bytes += part;
        length -= part;
    } while (length != 0);
    return true;
}

bool InstructionProgram::EmitRel32(Label *label)
{
    // A trimmed label's reference has no bytes to fall back on.
    if (label == &m_trimmedBranch) {
        m_trimFailed = true;
        return false;
    }
    return label != nullptr && Put(MakeInstruction(REL32, 0, label));
}

bool InstructionProgram::EmitAbs32(Label *label)
{
    return label != nullptr && Put(MakeInstruction(ABS32, 0, label));
}

bool InstructionProgram::EmitRel32Arm(uint16_t op, Label *label, const uint8_t *instruction, uint16_t opSize)
{
    if (label == nullptr || opSize > 4)
        return false;
    if (label == &m_trimmedBranch) {
        // What TrimLabels makes of a stored branch: a copy of its bytes.
        if (opSize == 0) {
            m_trimFailed = true;
            return false;
        }
        Instruction copy = MakeInstruction(MULTIPLEBYTES);
        copy.bytes = instruction;
        copy.length = opSize;
        return Put(copy);
    }
    Instruction emitted = MakeInstruction(REL32ARM, 0, label);
    emitted.armOp = op;
    emitted.bytes = instruction;
    emitted.opSize = uint8_t(opSize);
    return Put(emitted);
}

bool InstructionProgram::CountRel32(uint32_t rva, uint16_t armOpSize)
{
    if (armOpSize > 4 || !m_rel32Table.AddReference(rva))
        return false;
    ++m_emitted.ops;
    ++m_emitted.rel32;
    // Trimming may turn the branch into a copy of its bytes.
    m_emitted.copyBytes += armOpSize;
    return true;
}

Label *InstructionProgram::FindOrMakeLabel(LabelMap &labels, LabelTable &table, uint32_t rva)
{
    // In the direct run the first run over the same image has made and counted every label.
    if (m_encoder != nullptr)
        return table.Find(rva, m_numbered);
    if (m_mode == Mode::kLabelsOnly || Counting()) {
        // Only the rel32 counts matter for trimming.
        if ((m_mode == Mode::kLabelsOnly || &table == &m_rel32Table) && !table.AddReference(rva))
            return nullptr;
        m_reference = Label();
        m_reference.rva = rva;
        return &m_reference;
    }
    // While the second run stores, the counts tell which branches trimming drops;
    // labels made after it (by the label matcher) are plain ones.
    if (m_mode == Mode::kStoreTrimmed && !m_numbered && &table == &m_rel32Table) {
        const Label *counted = table.Find(rva, false);
        if (counted == nullptr)
            return nullptr;
        if (counted->count <= kLabelTrimThreshold) {
            m_trimmedBranch = *counted;
            return &m_trimmedBranch;
        }
    }
    Label *found = nullptr;
    if (!RunWithinMemory([&] {
            Label &label = labels[rva];
            label.rva = rva;
            ++label.count;
            found = &label;
            return true;
        }))
        return nullptr;
    return found;
}

Label *InstructionProgram::FindOrMakeRel32Label(uint32_t rva)
{
    return FindOrMakeLabel(m_rel32Labels, m_rel32Table, rva);
}

Label *InstructionProgram::FindOrMakeAbs32Label(uint32_t rva)
{
    return FindOrMakeLabel(m_abs32Labels, m_abs32Table, rva);
}

void InstructionProgram::DefaultAssignIndexes()
{
    if (m_encoder != nullptr || Counting())
        return;
    if (m_mode == Mode::kLabelsOnly) {
        // The tables number their labels by position once sealed; this only allows it.
        if (m_numbered)
            LogError("REACHED UNREACHABLE");
        m_numbered = true;
        return;
    }
    for (LabelMap *labels : {&m_abs32Labels, &m_rel32Labels}) {
        int32_t index = 0;
        for (auto &entry : *labels) {
            if (entry.second.index != -1)
                LogError("REACHED UNREACHABLE");
            entry.second.index = index++;
        }
    }
    if (m_mode == Mode::kStoreTrimmed) {
        // Numbered among all rel32 addresses, the trimmed ones too, as the
        // labels of a kStore program are before TrimLabels.
        for (auto &entry : m_rel32Labels) {
            const Label *counted = m_rel32Table.Find(entry.first, true);
            entry.second.index = counted != nullptr ? counted->index : -1;
        }
    }
    m_numbered = true;
}

bool InstructionProgram::TrimLabels()
{
    if (m_kind != ELF_32_ARM)
        return true;
    LogDebug("TrimLabels: threshold ", kLabelTrimThreshold);
    if (m_mode == Mode::kStoreTrimmed)
        return true;
    if (m_mode != Mode::kStore) {
        m_labelsTrimmed = true;
        return true;
    }
    // Branches first: their labels must still be alive while they are rewritten.
    for (Instruction *instruction : m_instructions) {
        if ((instruction->kind != REL32ARM && instruction->kind != REL32) ||
            instruction->label->count > kLabelTrimThreshold)
            continue;
        // Only an ARM branch has bytes to fall back on.
        if (instruction->kind != REL32ARM || instruction->opSize == 0)
            return false;
        instruction->kind = MULTIPLEBYTES;
        instruction->length = instruction->opSize;
        instruction->label = nullptr;
    }
    // No instruction points at a trimmed label any more: the labels can go
    // (their nodes stay in the pool until the program goes).
    for (auto it = m_rel32Labels.begin(); it != m_rel32Labels.end();) {
        if (it->second.count <= kLabelTrimThreshold)
            it = m_rel32Labels.erase(it);
        else
            ++it;
    }
    return true;
}

namespace {

bool EncodeInstruction(EncodedProgram &encoded, const Instruction &instruction, ExecutableType kind)
{
    switch (instruction.kind) {
    case ORIGIN:
        return encoded.AddOrigin(instruction.value);
    case MAKE_PE_RELOCATION_TABLE:
        return encoded.AddPeMakeRelocs(kind);
    case MAKE_ELF_RELOCATION_TABLE:
        return encoded.AddElfMakeRelocs();
    case MAKE_ELF_ARM_RELOCATION_TABLE:
        return encoded.AddElfArmMakeRelocs();
    case BYTE: {
        const uint8_t byte = uint8_t(instruction.value);
        return encoded.AddCopy(1, &byte);
    }
    case MULTIPLEBYTES:
        return encoded.AddCopy(instruction.length, instruction.bytes);
    case REL32:
        return encoded.AddRel32(instruction.label->index);
    case ABS32:
        return encoded.AddAbs32(instruction.label->index);
    case REL32ARM:
        return encoded.AddRel32Arm(instruction.armOp, instruction.label->index);
    }
    LogError("REACHED UNREACHABLE");
    LogError("Unknown Insn OP kind");
    return true;
}

} // namespace

void InstructionProgram::EncodedSize::Add(const Instruction &instruction)
{
    ++ops;
    switch (instruction.kind) {
    case ORIGIN:
        ++origins;
        break;
    case BYTE:
        ++copyBytes;
        break;
    case MULTIPLEBYTES:
        copyBytes += instruction.length;
        break;
    case ABS32:
        ++abs32;
        break;
    case REL32:
    case REL32ARM:
        ++rel32;
        break;
    default:
        break;
    }
}

std::unique_ptr<EncodedProgram> InstructionProgram::NewEncodedProgram(const EncodedSize &size) const
{
    std::unique_ptr<EncodedProgram> encoded(new (std::nothrow) EncodedProgram);
    if (!encoded)
        return nullptr;
    encoded->set_image_base(m_imageBase);
    if (m_mode == Mode::kLabelsOnly) {
        for (size_t i = 0; i < m_abs32Table.size(); ++i) {
            if (!encoded->DefineAbs32Label(m_numbered ? int32_t(i) : -1, m_abs32Table.rva(i)))
                return nullptr;
        }
        for (size_t i = 0; i < m_rel32Table.size(); ++i) {
            if (!IsTrimmed(m_rel32Table.count(i)) &&
                !encoded->DefineRel32Label(m_numbered ? int32_t(i) : -1, m_rel32Table.rva(i)))
                return nullptr;
        }
    }
    for (const auto &entry : m_abs32Labels) {
        if (!encoded->DefineAbs32Label(entry.second.index, entry.second.rva))
            return nullptr;
    }
    for (const auto &entry : m_rel32Labels) {
        if (!IsTrimmed(entry.second.count) &&
            !encoded->DefineRel32Label(entry.second.index, entry.second.rva))
            return nullptr;
    }
    encoded->EndLabels();
    if (!encoded->Reserve(size.ops, size.origins, size.copyBytes, size.abs32, size.rel32))
        return nullptr;
    return encoded;
}

std::unique_ptr<EncodedProgram> InstructionProgram::Encode() const
{
    EncodedSize size;
    for (const Instruction *instruction : m_instructions)
        size.Add(*instruction);
    std::unique_ptr<EncodedProgram> encoded = NewEncodedProgram(size);
    if (!encoded)
        return nullptr;
    for (const Instruction *instruction : m_instructions) {
        if (!EncodeInstruction(*encoded, *instruction, m_kind))
            return nullptr;
    }
    return encoded;
}

bool InstructionProgram::StartTrimmedStore()
{
    return m_mode == Mode::kStoreTrimmed && Counting() && m_rel32Table.Seal(true);
}

std::unique_ptr<EncodedProgram> InstructionProgram::StartDirectEncoding()
{
    if (m_mode != Mode::kLabelsOnly || m_encoder != nullptr)
        return nullptr;
    // Sealed first, so that the references are gone before the encoded program takes its room.
    // Only ARM trims, by the rel32 counts.
    if (!m_rel32Table.Seal(m_kind == ELF_32_ARM) || !m_abs32Table.Seal(false))
        return nullptr;
    // One bit per byte of the image at most, an eighth of the room of the copied bytes.
    if (m_labelsTrimmed && !m_rel32Table.IndexFewReferences(kLabelTrimThreshold, m_emitted.copyBytes / 8))
        return nullptr;
    std::unique_ptr<EncodedProgram> encoded = NewEncodedProgram(m_emitted);
    if (!encoded)
        return nullptr;
    m_encoder = encoded.get();
    return encoded;
}

bool InstructionProgram::LabelTable::AddReference(uint32_t rva)
{
    return m_rvas.push_back(rva);
}

bool InstructionProgram::LabelTable::Seal(bool counted)
{
    if (m_sealed)
        return true;
    uint32_t *rvas = m_rvas.begin();
    const size_t references = m_rvas.size();
    SortRvas(rvas, references);
    if (counted) {
        size_t labels = 0;
        for (size_t i = 0; i < references; ++i)
            labels += i == 0 || rvas[i] != rvas[i - 1];
        if (!RunWithinMemory([&] {
                m_counts.assign(labels, 0);
                return true;
            }))
            return false;
    }
    size_t labels = 0;
    for (size_t i = 0; i < references;) {
        size_t end = i + 1;
        while (end < references && rvas[end] == rvas[i])
            ++end;
        if (counted)
            m_counts[labels] = uint8_t(std::min<size_t>(end - i, UINT8_MAX));
        rvas[labels++] = rvas[i];
        i = end;
    }
    m_rvas.truncate(labels);
    m_rvas.shrink_to_fit();
    if (!BuildBuckets())
        return false;
    m_sealed = true;
    return true;
}

bool InstructionProgram::LabelTable::BuildBuckets()
{
    const size_t labels = m_rvas.size();
    if (labels == 0)
        return true;
    // About one label per bucket on average, never more buckets than labels,
    // so the index costs at most what the rvas themselves do.
    // Shifts are taken in 64 bits: one label at an rva from 2^31 needs a shift of 32.
    const uint64_t last = m_rvas.end()[-1];
    m_bucketShift = 0;
    while ((last >> m_bucketShift) >= labels)
        ++m_bucketShift;
    const size_t buckets = size_t(last >> m_bucketShift) + 2;
    if (!RunWithinMemory([&] {
            m_bucketStart.resize(buckets);
            return true;
        }))
        return false;
    size_t index = 0;
    for (size_t bucket = 0; bucket < buckets; ++bucket) {
        while (index < labels && (uint64_t(m_rvas.begin()[index]) >> m_bucketShift) < bucket)
            ++index;
        m_bucketStart[bucket] = uint32_t(index);
    }
    return true;
}

Label *InstructionProgram::LabelTable::Find(uint32_t rva, bool numbered)
{
    const size_t bucket = size_t(uint64_t(rva) >> m_bucketShift);
    if (bucket + 1 >= m_bucketStart.size())
        return nullptr;
    const uint32_t *begin = m_rvas.begin();
    const uint32_t *end = begin + m_bucketStart[bucket + 1];
    const uint32_t *found = std::lower_bound(begin + m_bucketStart[bucket], end, rva);
    if (found == end || *found != rva)
        return nullptr;
    const size_t index = size_t(found - begin);
    m_found.rva = rva;
    m_found.index = numbered ? int32_t(index) : -1;
    m_found.count = count(index);
    return &m_found;
}

bool InstructionProgram::LabelTable::IndexFewReferences(int32_t threshold, size_t maxBytes)
{
    m_fewThreshold = threshold;
    m_fewIndexed = false;
    m_fewBits.clear();
    size_t first = SIZE_MAX;
    size_t last = 0;
    for (size_t i = 0; i < size(); ++i) {
        if (count(i) <= threshold) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first == SIZE_MAX) {
        // An empty range: no rva has so few references.
        m_fewFirst = 1;
        m_fewLast = 0;
        m_fewIndexed = true;
        return true;
    }
    const uint64_t bits = uint64_t(rva(last)) - rva(first) + 1;
    // A malformed file may spread its labels over the whole address space.
    if (bits / 8 > maxBytes)
        return true;
    if (!RunWithinMemory([&] {
            m_fewBits.assign(size_t((bits + 63) / 64), 0);
            return true;
        }))
        return false;
    m_fewFirst = rva(first);
    m_fewLast = rva(last);
    for (size_t i = first; i <= last; ++i) {
        if (count(i) <= threshold) {
            const uint32_t offset = rva(i) - m_fewFirst;
            m_fewBits[offset / 64] |= uint64_t(1) << (offset % 64);
        }
    }
    m_fewIndexed = true;
    return true;
}

bool InstructionProgram::LabelTable::HasFewReferences(uint32_t rva)
{
    if (!m_fewIndexed) {
        const Label *label = Find(rva, false);
        return label != nullptr && label->count <= m_fewThreshold;
    }
    if (rva < m_fewFirst || rva > m_fewLast)
        return false;
    const uint32_t offset = rva - m_fewFirst;
    return (m_fewBits[offset / 64] >> (offset % 64)) & 1;
}

bool InstructionProgram::IsTrimmed(int32_t count) const
{
    return m_labelsTrimmed && count <= kLabelTrimThreshold;
}

bool InstructionProgram::IsCopiedBranch(uint32_t rva)
{
    return CopiesBranches() && m_rel32Table.HasFewReferences(rva);
}

bool InstructionProgram::EncodeDirect(const Instruction &instruction)
{
    if (instruction.kind == REL32ARM && IsTrimmed(instruction.label->count)) {
        // As TrimLabels does to a stored branch: its bytes are copied instead.
        if (instruction.opSize == 0) {
            m_trimFailed = true;
            return false;
        }
        return m_encoder->AddCopy(instruction.opSize, instruction.bytes);
    }
    return EncodeInstruction(*m_encoder, instruction, m_kind);
}

} // namespace vxpatch
