#include "disassemblerelf32x86.h"
#include "elffixture.h"
#include "instructionprogram.h"

#include <QtTest>
#include <cstdlib>
#include <new>

using namespace elffixture;

namespace {

// How many more allocations succeed before operator new fails as a process out
// of memory would; negative while no failure is armed.
long g_allocationsLeft = -1;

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
};

// Every allocation of reading and disassembling an image fails in turn: each
// run ends with a result, never with an exception out of the disassembler.
void TestElfOutOfMemory::failsTheDisassemblyInsteadOfThrowing()
{
    const uint32_t text = sectionAddress(1);
    const uint32_t data = sectionAddress(3);
    QByteArray code;
    for (uint32_t i = 0; i < 64; ++i)
        code += call(text + uint32_t(code.size()), text);
    QByteArray relocations;
    QByteArray pointers;
    for (uint32_t i = 0; i < 64; ++i) {
        relocations += rel(data + 4 * i, 8);
        pointers += le32(text);
    }
    const QByteArray image = elf32(
        3, {Section{SHT_PROGBITS, code}, Section{SHT_REL, relocations, 8}, Section{SHT_PROGBITS, pointers}});

    int failures = 0;
    for (long allowed = 0;; ++allowed) {
        vxpatch::DisassemblerElf32X86 disassembler(image.constData(), size_t(image.size()));
        vxpatch::InstructionProgram program(vxpatch::EXE_ELF_32_X86);
        g_allocationsLeft = allowed;
        bool ok = false;
        try {
            ok = disassembler.ReadHeader() && disassembler.Disassemble(&program);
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

QTEST_APPLESS_MAIN(TestElfOutOfMemory)
#include "testelfoutofmemory.moc"
