/*
 * Reads a PE image's headers and turns the image into an instruction program of byte runs and
 * label references. ReadHeader validates the DOS, COFF and optional headers and keeps the image
 * base, the image size, the base relocation directory and the section table. It also trims the
 * length to the end of the furthest section raw data. Disassemble runs only when ok() reports a
 * good state. On its first call it collects abs32 locations from the base relocation table and
 * rel32 locations by scanning text sections, and caches both as sorted lists. It then walks the
 * sections in file order and hands each region to ParseFileRegion with cursors shared across
 * regions.
 */
#include "disassembler_win32.h"

#include "instructionprogram.h"
#include "logmessage.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vxpatch {

namespace {

// Optional-header magic values for PE32 and PE32+ images; PE32+ has a 64-bit image base and a
// fixed part 16 bytes longer.
const uint16_t kPe32Magic = 0x10B;
const uint16_t kPe32PlusMagic = 0x20B;
// Size of one section table entry; the fields read below sit at offsets 8, 12, 16 and 20 after the
// 8-byte name.
const size_t kSectionHeaderSize = 40;
// Data directory indices that ParseHeader bounds-checks; a malformed entry at any of them rejects
// the image, though only the base relocation entry is kept.
const int kValidatedDirectories[] = {0, 1, 2, 3, 5, 11, 12, 13, 14};
const int kBaseRelocationDirectory = 5;

} // namespace

// m_variant supplies the expected optional-header magic, the accepted relocation type, whether
// rip-relative fields are scanned and the reason given when the magic belongs to the other
// variant.
DisassemblerWin32::DisassemblerWin32(const void *start, size_t length, const Variant &variant)
    : Disassembler(start, length), m_variant(variant)
{
}

bool DisassemblerWin32::ReadHeader()
{
    // The lists grow with the image; running out of memory is a failure like any other.
    return WithinMemory([&] { return ParseHeader(); });
}

bool DisassemblerWin32::ParseHeader()
{
    // The DOS header is 64 bytes; its field at offset 60 holds the PE header offset.
    if (length() < 64)
        return Bad("Too small");
    if (start()[0] != 'M' || start()[1] != 'Z')
        return Bad("Not MZ");

    const uint64_t peOffset = Read32(start() + 60);
    // The 4-byte signature plus the 20-byte COFF header must start inside the file; e.g. length
    // 0x200 and offset 0x1F0 fails because 0x1F0 + 24 = 0x208 >= 0x200.
    if (peOffset >= length() || peOffset == 0 || peOffset + 24 >= length())
        return Bad("Bad offset to PE header");
    if (peOffset % 8 != 0)
        return Bad("Misaligned PE header");
    const uint8_t *pe = start() + peOffset;
    if (std::memcmp(pe, "PE\0\0", 4) != 0)
        return Bad("no PE signature");

    // The section count and optional header size come from the COFF header, which follows the
    // 4-byte signature.
    const uint16_t numberOfSections = Read16(pe + 6);
    const uint16_t sizeOfOptionalHeader = Read16(pe + 20);
    const uint64_t optionalHeaderOffset = peOffset + 24;
    if (optionalHeaderOffset + sizeOfOptionalHeader >= length())
        return Bad("optional header past end of file");
    if (sizeOfOptionalHeader < 2)
        return Bad("optional header no magic");
    const uint8_t *optionalHeader = start() + optionalHeaderOffset;
    const uint16_t magic = Read16(optionalHeader);
    if (magic != kPe32Magic && magic != kPe32PlusMagic)
        return Bad("unrecognized magic");
    const bool pe32Plus = magic == kPe32PlusMagic;
    // 96 and 112 bytes reach just past the NumberOfRvaAndSizes field read below at 92 or 108, so
    // every fixed-part read stays inside the declared header.
    if (sizeOfOptionalHeader < (pe32Plus ? 112 : 96))
        return Bad("optional header too short");

    // PE32+ stores a 64-bit image base at 24; PE32 stores a 32-bit one at 28.
    m_imageBase = pe32Plus ? Read64(optionalHeader + 24) : Read32(optionalHeader + 28);
    m_sizeOfImage = Read32(optionalHeader + 56);
    const uint32_t numberOfRvaAndSizes = Read32(optionalHeader + (pe32Plus ? 108 : 92));
    // A directory index at or beyond NumberOfRvaAndSizes reads as empty, so a short directory
    // array is accepted.
    for (int index : kValidatedDirectories) {
        DataDirectory directory;
        if (!ReadDataDirectory(optionalHeader, sizeOfOptionalHeader, pe32Plus, numberOfRvaAndSizes, index,
                               directory))
            return Bad("malformed data directory");
        if (index == kBaseRelocationDirectory)
            m_baseRelocationTable = directory;
    }

    // The section table follows the optional header at its declared size, not at the size the
    // magic implies.
    const uint64_t sectionTableOffset = optionalHeaderOffset + sizeOfOptionalHeader;
    if (!IsArrayInBounds(sectionTableOffset, numberOfSections, kSectionHeaderSize))
        return Bad("section table past end of file");
    m_sections.clear();
    m_sections.reserve(numberOfSections);
    uint64_t rawDataEnd = 0;
    for (size_t i = 0; i < numberOfSections; ++i) {
        const uint8_t *header = start() + sectionTableOffset + i * kSectionHeaderSize;
        Section section;
        std::memcpy(section.name, header, sizeof section.name);
        section.virtualSize = Read32(header + 8);
        section.virtualAddress = Read32(header + 12);
        section.sizeOfRawData = Read32(header + 16);
        section.pointerToRawData = Read32(header + 20);
        // Computed in 64 bits so pointer plus size cannot wrap; e.g. sections at 0x400 (0x200
        // bytes) and 0x600 (0x1000 bytes) give rawDataEnd 0x1600.
        rawDataEnd = std::max(rawDataEnd, uint64_t(section.pointerToRawData) + section.sizeOfRawData);
        m_sections.push_back(section);
    }
    // Whatever follows the last section's raw data (signatures, overlays) is not part of the image.
    ReduceLength(rawDataEnd);

    // The magic is matched against the variant only after the section table is read and the length
    // trimmed, so those effects happen even when the variant is wrong.
    if (magic != m_variant.magic)
        return Bad(m_variant.otherMagicReason);
    if (std::none_of(m_sections.begin(), m_sections.end(), IsTextSection))
        return Bad("Resource-only executables are not yet supported");
    return Good();
}

// Fills directory from entry index; it fails if the entry lies outside the optional header or the
// file, or if its size exceeds SizeOfImage. Entries follow the fixed part, so for PE32 index 5
// sits at 96 + 40 = 136.
bool DisassemblerWin32::ReadDataDirectory(const uint8_t *optionalHeader, uint32_t sizeOfOptionalHeader,
                                          bool pe32Plus, uint32_t numberOfRvaAndSizes, int index,
                                          DataDirectory &directory) const
{
    if (uint32_t(index) >= numberOfRvaAndSizes) {
        directory = DataDirectory();
        return true;
    }
    const uint32_t entryOffset = (pe32Plus ? 112 : 96) + 8 * index;
    // Only the entry's start is checked against the declared header size; the file bounds check
    // below covers all 8 bytes.
    if (entryOffset >= sizeOfOptionalHeader)
        return false;
    if (!IsRangeInBounds(PointerToFileOffset(optionalHeader) + entryOffset, 8))
        return false;
    directory.rva = Read32(optionalHeader + entryOffset);
    directory.size = Read32(optionalHeader + entryOffset + 4);
    return directory.size <= m_sizeOfImage;
}

// Matches only ".text" followed by a NUL; the last two of the eight name bytes are not compared.
bool DisassemblerWin32::IsTextSection(const Section &section)
{
    return std::memcmp(section.name, ".text\0", 6) == 0;
}

// WithinMemory turns allocation failure during the walk into a false result.
bool DisassemblerWin32::Disassemble(InstructionProgram *program)
{
    if (!ok())
        return false;
    return WithinMemory([&] { return DisassembleImage(program); });
}

// Collects reference locations on the first call only and reuses them afterwards. It then emits
// the bytes before each section with EmitFileBytes and the section's raw data with
// ParseFileRegion, in file order.
bool DisassemblerWin32::DisassembleImage(InstructionProgram *program)
{
    program->set_image_base(m_imageBase);

    const std::vector<const Section *> sorted = SectionsByFileOffset();
    size_t cursor = 0;
    uint64_t position = 0;
    // Abs32 locations must exist before the scan, because the rel32 scan rejects fields that
    // overlap them.
    if (!m_locationsCollected) {
        if (!ParseRelocs())
            return false;
        m_rel32Locations.clear();
        while (const Section *section = NextInFileOrder(sorted, cursor, position)) {
            if (IsTextSection(*section) && !ParseRel32RelocsFromSection(*section))
                return false;
        }
        // Sorted once so that the forward-only cursors in ParseFileRegion can meet every location.
        std::sort(m_rel32Locations.begin(), m_rel32Locations.end());
        m_locationsCollected = true;
    }
    // Each reference and the run of bytes before it, an origin and a run per section.
    if (!program->ReserveInstructions(2 * (m_abs32Locations.size() + m_rel32Locations.size()) +
                                      3 * sorted.size() + 4))
        return Bad("out of memory");

    // Both cursors carry over from one region to the next.
    auto abs32Cursor = m_abs32Locations.cbegin();
    auto rel32Cursor = m_rel32Locations.cbegin();
    uint64_t fileOffset = 0;
    cursor = 0;
    position = 0;
    // Stops at the end of the file or when no section remains; sections that overlap an earlier
    // one in file order are skipped by NextInFileOrder.
    while (fileOffset < length()) {
        const Section *section = NextInFileOrder(sorted, cursor, position);
        if (section == nullptr)
            break;
        uint64_t regionStart = fileOffset;
        // Bytes between the previous region and this section, such as headers or padding, go out
        // as plain file bytes.
        if (fileOffset < section->pointerToRawData) {
            if (!EmitFileBytes(fileOffset, section->pointerToRawData, "section outside image", program))
                return false;
            regionStart = section->pointerToRawData;
        }
        const uint64_t regionEnd = regionStart + section->sizeOfRawData;
        if (!ParseFileRegion(regionStart, regionEnd, program, abs32Cursor, rel32Cursor))
            return false;
        fileOffset = regionEnd;
    }

    program->DefaultAssignIndexes();
    return true;
}

// Only sections with raw data take part. Stable sorting keeps table order among sections sharing
// an offset, so the first listed is used and the rest, overlapping it, are skipped later.
std::vector<const DisassemblerWin32::Section *> DisassemblerWin32::SectionsByFileOffset() const
{
    std::vector<const Section *> sorted;
    for (const Section &section : m_sections) {
        if (section.sizeOfRawData != 0)
            sorted.push_back(&section);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Section *a, const Section *b) {
        return a->pointerToRawData < b->pointerToRawData;
    });
    return sorted;
}

// Returns the next section in raw-data order that starts at or after position, and moves position
// past its raw data; it returns null when none remain. E.g. A at 0x400 (0x200 bytes), B at 0x500
// and C at 0x600: after A, position is 0x600, so B is skipped and C is returned.
const DisassemblerWin32::Section *
DisassemblerWin32::NextInFileOrder(const std::vector<const Section *> &sorted, size_t &cursor,
                                   uint64_t &position)
{
    while (cursor < sorted.size() && sorted[cursor]->pointerToRawData < position)
        ++cursor;
    if (cursor == sorted.size())
        return nullptr;
    const Section *section = sorted[cursor++];
    position = std::max<uint64_t>(position, section->pointerToRawData) + section->sizeOfRawData;
    return section;
}

// Maps through the first section whose virtual range holds rva, without trying later ones. An rva
// in the part past the raw data fails: with virtual size 0x2000 and raw size 0x1000, delta 0x1800
// has no offset.
bool DisassemblerWin32::RvaToFileOffset(uint32_t rva, uint64_t &offset) const
{
    for (const Section &section : m_sections) {
        if (section.virtualAddress <= rva && rva < uint64_t(section.virtualAddress) + section.virtualSize) {
            const uint32_t delta = rva - section.virtualAddress;
            if (delta >= section.sizeOfRawData)
                return false;
            offset = uint64_t(section.pointerToRawData) + delta;
            return true;
        }
    }
    // Outside every section only rvas 0 and 2 have a file offset; the patch format fixed that mapping.
    if (rva == 0 || rva == 2) {
        offset = rva;
        return true;
    }
    LogError("REACHED UNREACHABLE");
    return false;
}

// The reverse mapping uses the first section whose raw data holds offset; offsets outside every
// section give 0.
uint32_t DisassemblerWin32::FileOffsetToRva(uint64_t offset) const
{
    for (const Section &section : m_sections) {
        if (section.pointerToRawData <= offset &&
            offset < uint64_t(section.pointerToRawData) + section.sizeOfRawData)
            return uint32_t(offset - section.pointerToRawData + section.virtualAddress);
    }
    return 0;
}

// The table is a series of blocks: a 4-byte page rva, a 4-byte block size, then 2-byte entries
// whose top 4 bits give the type and low 12 bits the offset in the page. E.g. page 0x1000 and low
// bits 0x123 give location 0x1123. Type 0 entries are skipped, and any type other than the
// variant's fails.
bool DisassemblerWin32::ParseRelocs()
{
    m_abs32Locations.clear();
    const uint32_t tableSize = m_baseRelocationTable.size;
    // With no table there are no abs32 locations, and that is not an error; the list was cleared
    // first.
    if (tableSize == 0)
        return true;
    uint64_t tableStart = 0;
    if (!RvaToFileOffset(m_baseRelocationTable.rva, tableStart) || !IsRangeInBounds(tableStart, tableSize))
        return Bad(".relocs outside image");
    const uint64_t tableEnd = tableStart + tableSize;

    // A table no larger than one block header holds no entries.
    if (tableSize > 8) {
        uint64_t block = tableStart;
        do {
            const uint32_t page = Read32(start() + block);
            const uint32_t blockSize = Read32(start() + block + 4);
            // A block must hold its own 8-byte header and a whole number of 4-byte units.
            if (blockSize < 8 || blockSize % 4 != 0)
                return Bad("unreasonable relocs block");
            if (!IsRangeInBounds(block, blockSize))
                return Bad(".relocs block outside image");
            for (uint64_t entry = block + 8; entry < block + blockSize; entry += 2) {
                const uint16_t value = Read16(start() + entry);
                const int type = value >> 12;
                if (type == 0)
                    continue;
                if (type != m_variant.relocType)
                    return Bad("unknown type of reloc");
                m_abs32Locations.push_back(page + (value & 0xFFF));
            }
            block += blockSize;
        } while (block + 8 < tableEnd);
    }
    std::sort(m_abs32Locations.begin(), m_abs32Locations.end());
    return true;
}

// Scans a text section byte by byte for rel32 fields and appends each accepted field's rva,
// unsorted. The target is the field rva + 4 + the stored displacement. It must lie inside the
// image and, unless the candidate is rip-relative, inside this section's virtual range.
bool DisassemblerWin32::ParseRel32RelocsFromSection(const Section &section)
{
    const uint64_t sectionStart = section.pointerToRawData;
    const uint64_t sectionEnd = sectionStart + section.sizeOfRawData;
    if (!IsRangeInBounds(sectionStart, section.sizeOfRawData))
        return Bad("section outside image");
    // Rvas run on linearly from the section start, and the virtual size sets the span that
    // non-rip-relative targets must fall in.
    const uint32_t startRva = FileOffsetToRva(sectionStart);
    const uint64_t endRva = uint64_t(startRva) + section.virtualSize;
    const uint8_t *bytes = start();

    // Each section is scanned with a fresh cursor over the (sorted) abs32 locations.
    auto abs32Cursor = m_abs32Locations.cbegin();
    uint64_t q = sectionStart;
    while (q < sectionEnd) {
        const uint32_t rva = uint32_t(startRva + (q - sectionStart));
        // The relocation table is data, so its bytes are jumped over rather than scanned.
        if (rva == m_baseRelocationTable.rva && m_baseRelocationTable.size != 0) {
            q += m_baseRelocationTable.size;
            continue;
        }

        const Rel32Field candidate =
            FindRel32Field(bytes + q, size_t(sectionEnd - q), m_variant.scansRipRelative);
        // An offset of 0 means no field begins at q, so the scan moves on one byte.
        if (candidate.offset == 0) {
            ++q;
            continue;
        }
        const uint64_t field = q + candidate.offset;
        const bool ripRelative = candidate.ripRelative;

        const uint32_t fieldRva = uint32_t(startRva + (field - sectionStart));
        // An abs32 location overlapping the field means the bytes were data, not an instruction.
        while (abs32Cursor != m_abs32Locations.cend() && *abs32Cursor < uint32_t(fieldRva - 3))
            ++abs32Cursor;
        // An overlap is an abs32 location from 3 bytes before to 3 bytes after the field start.
        // The scan resumes just after that 4-byte location; e.g. rva 0x1000 with abs32 at 0x1002
        // moves q on by 6.
        if (abs32Cursor != m_abs32Locations.cend() && *abs32Cursor < uint32_t(fieldRva + 4)) {
            q += int64_t(*abs32Cursor) - int64_t(rva) + 4;
            continue;
        }

        // The addition is 32-bit unsigned, so a negative displacement wraps back below the field.
        const uint32_t target = fieldRva + 4 + Read32(bytes + field);
        if (target < m_sizeOfImage && (ripRelative || (startRva <= target && target < endRva))) {
            m_rel32Locations.push_back(fieldRva);
            // After an accepted field the scan resumes past its 4 bytes; a rejected candidate
            // costs one byte.
            q = field + 4;
        } else {
            ++q;
        }
    }
    return true;
}

// Emits one region: an origin at its first byte's rva, then abs32 and rel32 references at their
// rvas and plain byte runs between them. The relocation table is replaced by a PeRelocs marker.
// Both cursors are passed by reference and only move forward, so the lists must be sorted.
bool DisassemblerWin32::ParseFileRegion(uint64_t regionStart, uint64_t regionEnd, InstructionProgram *program,
                                        std::vector<uint32_t>::const_iterator &abs32Cursor,
                                        std::vector<uint32_t>::const_iterator &rel32Cursor)
{
    if (!IsRangeInBounds(regionStart, regionEnd - regionStart))
        return Bad("section outside image");
    // Addresses run on linearly from the origin, exactly as assembly will count them.
    const uint32_t startRva = FileOffsetToRva(regionStart);
    if (!program->EmitOrigin(startRva))
        return Bad("out of memory");

    // Abs32 fields hold absolute addresses; subtracting the low 32 bits of the image base turns
    // them into rvas for labels.
    const uint32_t abs32Base = uint32_t(m_imageBase);
    uint64_t r = regionStart;
    while (r < regionEnd) {
        const uint32_t rva = uint32_t(startRva + (r - regionStart));
        // The marker goes out whenever rva equals the table's rva, even for an empty table, but
        // only a nonzero size skips bytes.
        if (rva == m_baseRelocationTable.rva) {
            if (!program->EmitPeRelocs())
                return Bad("out of memory");
            if (m_baseRelocationTable.size != 0) {
                r += m_baseRelocationTable.size;
                continue;
            }
        }

        // Locations below rva lie in an earlier region or in a skipped range and are passed over.
        while (abs32Cursor != m_abs32Locations.cend() && *abs32Cursor < rva)
            ++abs32Cursor;
        if (abs32Cursor != m_abs32Locations.cend() && *abs32Cursor == rva) {
            if (!IsRangeInBounds(r, 4))
                return Bad("abs32 location outside image");
            Label *label = program->FindOrMakeAbs32Label(Read32(start() + r) - abs32Base);
            if (label == nullptr || !program->EmitAbs32(label))
                return Bad("out of memory");
            r += 4;
            continue;
        }

        while (rel32Cursor != m_rel32Locations.cend() && *rel32Cursor < rva)
            ++rel32Cursor;
        if (rel32Cursor != m_rel32Locations.cend() && *rel32Cursor == rva) {
            if (!EmitRel32At(r, rva, program))
                return false;
            r += 4;
            continue;
        }

        // Plain bytes up to the next reference or the relocation table go out
        // as one run: they encode exactly as single bytes would, at a fraction
        // of the memory. A run never wraps the 32-bit address.
        uint64_t runEnd = std::min<uint64_t>(regionEnd, r + (uint64_t(1) << 32) - rva);
        // Every bound is strictly above rva, because locations at rva were consumed above, so each
        // run holds at least one byte. E.g. rva 0x1000 with the next rel32 at 0x1010 gives a
        // 16-byte run.
        if (m_baseRelocationTable.rva > rva)
            runEnd = std::min<uint64_t>(runEnd, r + (m_baseRelocationTable.rva - rva));
        if (abs32Cursor != m_abs32Locations.cend())
            runEnd = std::min<uint64_t>(runEnd, r + (*abs32Cursor - rva));
        if (rel32Cursor != m_rel32Locations.cend())
            runEnd = std::min<uint64_t>(runEnd, r + (*rel32Cursor - rva));
        if (!program->EmitBytes(start() + r, size_t(runEnd - r)))
            return Bad("out of memory");
        r = runEnd;
    }
    return true;
}

} // namespace vxpatch
