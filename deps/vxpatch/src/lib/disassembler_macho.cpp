/*
 * Reads a 32- or 64-bit x86 Mach-O image and turns its code sections into an instruction program.
 * ReadHeader walks the load commands, collecting segments (later rebased so the lowest starts at
 * address 0) and code sections sorted by file offset, then trims the image to the segments' file
 * extent. Disassemble scans each code section for rel32 fields whose targets fall inside a
 * segment, caching their sorted addresses, then walks the file in order: bytes outside code
 * sections go out as plain runs, and each code section gets an origin followed by its references
 * and the byte runs between them.
 */
#include "disassembler_macho.h"

#include "instructionprogram.h"

#include <algorithm>
#include <new>

namespace vxpatch {

namespace {

const uint32_t kMagic32 = 0xFEEDFACE;
const uint32_t kMagic64 = 0xFEEDFACF;
const uint32_t kCpuTypeX86 = 7;
const uint32_t kCpuTypeX64 = 0x01000007;
const uint32_t kLcSegment = 1;
const uint32_t kLcSegment64 = 25;
const uint64_t kSegmentCommandSize = 56;
const uint64_t kSegment64CommandSize = 72;
const uint64_t kSectionSize = 68;
const uint64_t kSection64Size = 80;
const uint64_t k4GiB = uint64_t(1) << 32;

// Regular sections (type 0) marked as holding nothing but instructions.
bool IsCodeSection(uint32_t flags)
{
    return (flags & 0x800000FF) == 0x80000000;
}

bool IsAcceptedFileType(uint32_t fileType)
{
    return fileType == 2 || fileType == 5 || fileType == 6 || fileType == 8;
}

} // namespace

DisassemblerMacho::DisassemblerMacho(const void *start, size_t length) : Disassembler(start, length) {}

bool DisassemblerMacho::ReadHeader()
{
    // The lists grow with the image; running out of memory is a failure like any other.
    return WithinMemory([&] { return ParseHeader(); });
}

bool DisassemblerMacho::ParseHeader()
{
    // 32 bytes is the 64-bit header size and covers every header field read below, up to the
    // command count at offset 16.
    if (length() < 32)
        return Bad("Too small");

    const uint32_t magic = Read32(start());
    const uint32_t cpuType = Read32(start() + 4);
    uint64_t headerSize = 0;
    if (magic == kMagic64) {
        m_type = MACHO_X64;
        headerSize = 32;
        if (cpuType != kCpuTypeX64)
            return Bad("unsupported cpu type");
    } else if (magic == kMagic32) {
        m_type = MACHO_X86;
        headerSize = 28;
        if (cpuType != kCpuTypeX86)
            return Bad("unsupported cpu type");
    } else {
        return Bad("Unknown magic type");
    }
    if (!IsAcceptedFileType(Read32(start() + 12)))
        return Bad("Unsupported filetype in header");

    // Cleared so that a repeated ReadHeader starts its lists and extent from scratch.
    m_segments.clear();
    m_codeSections.clear();
    m_segmentsEnd = 0;
    const uint32_t commandCount = Read32(start() + 16);
    uint64_t offset = headerSize;
    // Each command begins with its type and total size; the walk advances by that size, and a
    // segment command of the other word width fails instead of being skipped.
    for (uint32_t i = 0; i < commandCount; ++i) {
        if (!IsRangeInBounds(offset, 8))
            return Bad("file to small in load commands");
        const uint8_t *command = start() + offset;
        const uint32_t cmd = Read32(command);
        const uint32_t commandSize = Read32(command + 4);
        // A command shorter than its own head would not advance the walk.
        if (commandSize < 8)
            return Bad("bad load command size");
        if (!IsRangeInBounds(offset, commandSize))
            return Bad("file to small in load commands");
        if (cmd == kLcSegment && !ReadSegment(command, commandSize))
            return false;
        if (cmd == kLcSegment64 && !ReadSegment64(command, commandSize))
            return false;
        // commandSize was checked against the bytes left after offset, so offset never passes
        // length().
        offset += commandSize;
    }

    // Rebasing on the lowest vmaddr lets segments placed above 4 GiB use 32-bit addresses; e.g.
    // segments at 0x100000000 and 0x100004000 become 0 and 0x4000.
    if (!m_segments.empty()) {
        const uint64_t lowest =
            std::min_element(m_segments.begin(), m_segments.end(), [](const Segment &a, const Segment &b) {
                return a.vmaddr < b.vmaddr;
            })->vmaddr;
        for (Segment &segment : m_segments) {
            segment.vmaddr -= lowest;
            // Every rebased segment must end within 32 bits, since addresses are handled as
            // uint32_t from here on.
            if (segment.vmaddr + segment.vmsize > 0xFFFFFFFF)
                return Bad("overflow");
        }
    }
    if (m_codeSections.empty())
        return Bad("Resource-only executables are not yet supported");
    // Stable, so sections sharing a file offset keep their load-command order and both sides build
    // the same program.
    std::stable_sort(m_codeSections.begin(), m_codeSections.end(),
                     [](const CodeSection &a, const CodeSection &b) { return a.offset < b.offset; });
    // Bytes past the furthest segment file end are dropped from the image the program covers.
    ReduceLength(m_segmentsEnd);
    return Good();
}

bool DisassemblerMacho::ReadSegment(const uint8_t *command, uint32_t commandSize)
{
    if (m_type != MACHO_X86)
        return Bad("LC_SEGMENT not supported");
    if (commandSize < kSegmentCommandSize)
        return Bad("bad LC_SEGMENT");
    // LC_SEGMENT holds vmaddr, vmsize, fileoff and filesize as 32-bit fields at offsets 24 to 36.
    if (!AddSegment(Read32(command + 24), Read32(command + 28), Read32(command + 32), Read32(command + 36)))
        return false;
    const Segment &segment = m_segments.back();

    const uint32_t sectionCount = Read32(command + 48);
    // The product is computed in 64 bits, so a large section count cannot wrap past this check.
    if (commandSize < kSegmentCommandSize + kSectionSize * sectionCount)
        return Bad("sections too small");
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const uint8_t *section = command + kSegmentCommandSize + kSectionSize * i;
        // Section records keep flags at 56 and address, size and file offset at 32, 36 and 40.
        if (IsCodeSection(Read32(section + 56)) &&
            !AddCodeSection(segment, Read32(section + 32), Read32(section + 36), Read32(section + 40)))
            return false;
    }
    return true;
}

bool DisassemblerMacho::ReadSegment64(const uint8_t *command, uint32_t commandSize)
{
    if (m_type != MACHO_X64)
        return Bad("LC_SEGMENT_64 not supported");
    if (commandSize < kSegment64CommandSize)
        return Bad("bad LC_SEGMENT_64");
    // Sectionless segments such as __PAGEZERO would otherwise pin the rebase at 0.
    const uint32_t sectionCount = Read32(command + 64);
    if (sectionCount == 0)
        return true;

    const uint64_t vmsize = Read64(command + 32);
    const uint64_t fileoff = Read64(command + 40);
    const uint64_t filesize = Read64(command + 48);
    // These three are narrowed to the 32-bit Segment fields below, so any value of 4 GiB or more
    // is refused rather than truncated.
    if (vmsize >= k4GiB || fileoff >= k4GiB || filesize >= k4GiB)
        return Bad("overflow");
    // vmaddr stays 64-bit here and is only rebased once all commands are read.
    if (!AddSegment(Read64(command + 24), uint32_t(vmsize), uint32_t(fileoff), uint32_t(filesize)))
        return false;
    const Segment &segment = m_segments.back();

    if (commandSize < kSegment64CommandSize + kSection64Size * sectionCount)
        return Bad("sections too small");
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const uint8_t *section = command + kSegment64CommandSize + kSection64Size * i;
        if (!IsCodeSection(Read32(section + 64)))
            continue;
        const uint64_t size = Read64(section + 40);
        // The section size is narrowed to 32 bits in CodeSection.
        if (size >= k4GiB)
            return Bad("overflow");
        if (!AddCodeSection(segment, Read64(section + 32), size, Read32(section + 48)))
            return false;
    }
    return true;
}

bool DisassemblerMacho::AddSegment(uint64_t vmaddr, uint32_t vmsize, uint32_t fileoff, uint32_t filesize)
{
    m_segments.push_back(Segment{vmaddr, vmsize, fileoff, filesize});
    // Tracks the furthest file byte any segment covers, e.g. fileoff 0x1000 with filesize 0x2000
    // raises it to 0x3000.
    m_segmentsEnd = std::max(m_segmentsEnd, uint64_t(fileoff) + filesize);
    if (m_segmentsEnd > length())
        return Bad("segment too large");
    return true;
}

bool DisassemblerMacho::AddCodeSection(const Segment &segment, uint64_t address, uint64_t size,
                                       uint32_t offset)
{
    // Written without a sum that could wrap: address - vmaddr + size <= vmsize.
    if (address < segment.vmaddr || address - segment.vmaddr > segment.vmsize ||
        size > segment.vmsize - (address - segment.vmaddr))
        return Bad("section larger than segment");
    // Only size and file offset are kept; the address served the containment check.
    m_codeSections.push_back(CodeSection{uint32_t(size), offset});
    return true;
}

bool DisassemblerMacho::Disassemble(InstructionProgram *program)
{
    // Without a successful ReadHeader a failure reason is set, so this refuses at once.
    if (!ok())
        return false;
    return WithinMemory([&] { return DisassembleImage(program); });
}

bool DisassemblerMacho::DisassembleImage(InstructionProgram *program)
{
    program->set_image_base(0);

    // The scan depends only on the image, so later Disassemble calls reuse the sorted locations.
    if (!m_locationsCollected) {
        m_rel32Locations.clear();
        for (const CodeSection &section : m_codeSections) {
            if (!ScanRel32(section))
                return false;
        }
        std::sort(m_rel32Locations.begin(), m_rel32Locations.end());
        m_locationsCollected = true;
    }
    // Each reference and the run of bytes before it, an origin and a run per section.
    if (!program->ReserveInstructions(2 * m_rel32Locations.size() + 3 * m_codeSections.size() + 2))
        return Bad("out of memory");

    // The cursor carries over from one region to the next.
    auto rel32Cursor = m_rel32Locations.cbegin();
    // The sections are sorted by file offset; a cursor over them finds "the first one at or after
    // the position" without picking an empty section at the position forever.
    auto next = m_codeSections.cbegin();
    uint64_t position = 0;
    // Walks the trimmed image in file order without going back, emitting each byte once, as a
    // plain run or inside a code-section region.
    while (position < length()) {
        // Sections starting before the position overlap what was already emitted and are passed
        // over.
        while (next != m_codeSections.cend() && next->offset < position)
            ++next;
        // No code section is left, so the rest of the image goes out as one run.
        if (next == m_codeSections.cend()) {
            if (!EmitFileBytes(position, length(), "code section outside image", program))
                return false;
            break;
        }
        uint64_t regionStart = position;
        if (position < next->offset) {
            if (!EmitFileBytes(position, next->offset, "code section outside image", program))
                return false;
            regionStart = next->offset;
        }
        // E.g. position 0x800 with a section at offset 0x1000 of size 0x200 emits 0x800 to 0x1000
        // as plain bytes and parses 0x1000 to 0x1200.
        const uint64_t regionEnd = regionStart + next->size;
        ++next;
        if (!ParseFileRegion(regionStart, regionEnd, program, rel32Cursor))
            return false;
        position = regionEnd;
    }
    program->DefaultAssignIndexes();
    return true;
}

uint32_t DisassemblerMacho::FileOffsetToAddress(uint64_t offset) const
{
    for (const Segment &segment : m_segments) {
        // The first segment whose file range holds the offset decides; the result is its rebased
        // address truncated to 32 bits, and 0 when no segment holds the offset.
        if (segment.fileoff <= offset && offset < uint64_t(segment.fileoff) + segment.filesize)
            return uint32_t(offset - segment.fileoff + segment.vmaddr);
    }
    return 0;
}

bool DisassemblerMacho::IsInSegment(uint32_t address) const
{
    return std::any_of(m_segments.begin(), m_segments.end(), [address](const Segment &segment) {
        // vmaddr is 64-bit, so the sum is taken in 64 bits and a segment ending at exactly 4 GiB
        // does not wrap.
        return segment.vmaddr <= address && address < segment.vmaddr + segment.vmsize;
    });
}

bool DisassemblerMacho::ScanRel32(const CodeSection &section)
{
    if (!IsRangeInBounds(section.offset, section.size))
        return Bad("code section outside image");
    const uint8_t *bytes = start();
    const uint64_t sectionStart = section.offset;
    const uint64_t sectionEnd = sectionStart + section.size;
    const uint32_t base = FileOffsetToAddress(sectionStart);

    uint64_t p = sectionStart;
    while (p < sectionEnd) {
        // In 32-bit code the RIP-relative forms address absolutely, not relative to the next instruction.
        const Rel32Field candidate = FindRel32Field(bytes + p, size_t(sectionEnd - p), m_type == MACHO_X64);
        if (candidate.offset != 0) {
            const uint64_t field = p + candidate.offset;
            // Locations are stored as addresses, not file offsets, because ParseFileRegion matches
            // them against the addresses it counts from the origin.
            const uint32_t fieldAddress = uint32_t(base + (field - sectionStart));
            // Same target rule as EmitRel32At: address after the field plus the displacement,
            // wrapping in 32 bits.
            const uint32_t target = fieldAddress + 4 + Read32(bytes + field);
            if (IsInSegment(target)) {
                m_rel32Locations.push_back(fieldAddress);
                // An accepted field is skipped whole so its displacement bytes are not read as
                // opcodes; a rejected candidate advances one byte only.
                p = field + 4;
                continue;
            }
        }
        ++p;
    }
    return true;
}

bool DisassemblerMacho::ParseFileRegion(uint64_t regionStart, uint64_t regionEnd, InstructionProgram *program,
                                        std::vector<uint32_t>::const_iterator &rel32Cursor)
{
    if (!IsRangeInBounds(regionStart, regionEnd - regionStart))
        return Bad("code section outside image");
    // Addresses run on linearly from the origin, exactly as assembly will count them.
    const uint32_t startAddress = FileOffsetToAddress(regionStart);
    if (!program->EmitOrigin(startAddress))
        return Bad("out of memory");

    uint64_t r = regionStart;
    while (r < regionEnd) {
        const uint32_t address = uint32_t(startAddress + (r - regionStart));
        // Locations below the address belong to earlier regions or lie under a reference already
        // emitted, and are passed over.
        while (rel32Cursor != m_rel32Locations.cend() && *rel32Cursor < address)
            ++rel32Cursor;
        if (rel32Cursor != m_rel32Locations.cend() && *rel32Cursor == address) {
            if (!EmitRel32At(r, address, program))
                return false;
            // The reference covers its 4 field bytes, so scanning resumes after them.
            r += 4;
            continue;
        }
        // Plain bytes up to the next reference go out as one run: they encode
        // exactly as single bytes would, at a fraction of the memory.
        uint64_t runEnd = std::min<uint64_t>(regionEnd, r + (uint64_t(1) << 32) - address);
        if (rel32Cursor != m_rel32Locations.cend())
            runEnd = std::min<uint64_t>(runEnd, r + (*rel32Cursor - address));
        if (!program->EmitBytes(start() + r, size_t(runEnd - r)))
            return Bad("out of memory");
        r = runEnd;
    }
    return true;
}

} // namespace vxpatch
