#include "disassemblerelf32x86.h"
#include "elffixture.h"
#include "instructionprogram.h"
#include "labelmatcher.h"

#include <QtTest>
#include <cstdlib>
#include <new>

using namespace elffixture;

namespace {

// How many more allocations succeed before operator new fails as a process out
// of memory would; negative while no failure is armed.
long g_allocationsLeft = -1;

// 64 calls to the start of .text and 64 relocated pointers to it; `shift`
// moves the code that follows the first call.
QByteArray callsAndPointers(int shift = 0)
{
    const uint32_t text = sectionAddress(1);
    const uint32_t data = sectionAddress(3);
    QByteArray code;
    for (uint32_t i = 0; i < 64; ++i) {
        code += call(text + uint32_t(code.size()), text);
        if (i == 0)
            code += QByteArray(shift, '\x90');
    }
    QByteArray relocations;
    QByteArray pointers;
    for (uint32_t i = 0; i < 64; ++i) {
        relocations += rel(data + 4 * i, 8);
        pointers += le32(text);
    }
    return elf32(
        3, {Section{SHT_PROGBITS, code}, Section{SHT_REL, relocations, 8}, Section{SHT_PROGBITS, pointers}});
}

bool disassemble(const QByteArray &image, vxpatch::InstructionProgram &program)
{
    vxpatch::DisassemblerElf32X86 disassembler(image.constData(), size_t(image.size()));
    if (!disassembler.ReadHeader() || !disassembler.Disassemble(&program))
        return false;
    program.DefaultAssignIndexes();
    return true;
}

} // namespace

void *operator new(size_t size)
{
    if (g_allocationsLeft == 0)
        throw std::bad_alloc();
    if (g_allocationsLeft > 0)
        --g_allocationsLeft;
    if (void *p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// Sorting asks for its buffer without exceptions; it fails the same way.
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}

class TestElfOutOfMemory : public QObject
{
    Q_OBJECT

private slots:
    void failsTheDisassemblyInsteadOfThrowing();
    void failsTheLabelMatchingInsteadOfThrowing();
};

namespace {

// Calls `run` once for every allocation it makes after its set-up, that
// allocation failing as in a process out of memory: each call must end with a
// result, never with an exception, and the first that gets through must succeed.
// `run` calls the function it is given once its set-up is done.
template <typename Run> void failEachAllocationInTurn(Run run)
{
    int failures = 0;
    for (long allowed = 0;; ++allowed) {
        bool ok = false;
        try {
            ok = run([allowed] { g_allocationsLeft = allowed; });
        } catch (const std::bad_alloc &) {
            g_allocationsLeft = -1;
            QFAIL(qPrintable(QStringLiteral("bad_alloc escaped at allocation %1").arg(allowed)));
        }
        const bool exhausted = g_allocationsLeft == 0;
        g_allocationsLeft = -1;
        if (!exhausted) {
            QVERIFY(ok);
            break;
        }
        failures += !ok;
    }
    QVERIFY(failures > 0);
}

} // namespace

// Every allocation of reading and disassembling an image fails in turn.
void TestElfOutOfMemory::failsTheDisassemblyInsteadOfThrowing()
{
    const QByteArray image = callsAndPointers();
    failEachAllocationInTurn([&](auto arm) {
        vxpatch::DisassemblerElf32X86 disassembler(image.constData(), size_t(image.size()));
        vxpatch::InstructionProgram program(vxpatch::EXE_ELF_32_X86);
        arm();
        return disassembler.ReadHeader() && disassembler.Disassemble(&program);
    });
}

// Every allocation of matching the labels of two versions fails in turn.
void TestElfOutOfMemory::failsTheLabelMatchingInsteadOfThrowing()
{
    const QByteArray oldImage = callsAndPointers();
    const QByteArray newImage = callsAndPointers(16);
    failEachAllocationInTurn([&](auto arm) {
        vxpatch::InstructionProgram oldProgram(vxpatch::EXE_ELF_32_X86);
        vxpatch::InstructionProgram newProgram(vxpatch::EXE_ELF_32_X86);
        // A failed set-up leaves the failure unarmed, which fails the test.
        if (!disassemble(oldImage, oldProgram) || !disassemble(newImage, newProgram))
            return false;
        arm();
        return vxpatch::MatchLabels(oldProgram, newProgram);
    });
}

QTEST_APPLESS_MAIN(TestElfOutOfMemory)
#include "testelfoutofmemory.moc"
