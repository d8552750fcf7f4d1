#include "patcherx86_32.h"

#include "encodedprogram.h"
#include "executabledetection.h"
#include "mappedfile.h"
#include "streams.h"

namespace vxpatch {

namespace {

// The encoder releases the old pages behind it in steps of this size, not page by page.
constexpr ptrdiff_t kReleaseStep = ptrdiff_t(64) << 10;

} // namespace

PatcherX86_32::PatcherX86_32(const uint8_t *oldStart, size_t oldLength, MappedFile *oldFile)
    : m_oldStart(oldStart), m_oldLength(oldLength), m_oldFile(oldFile)
{
}

PatchStatus PatcherX86_32::ReadBounds(ByteSource &elementList)
{
    if (!elementList.ReadVarint32(m_offset) || !elementList.ReadVarint32(m_length))
        return kBadElement;
    if (m_offset > m_oldLength || m_length > m_oldLength - m_offset)
        return kBadElement;
    return kPatchOk;
}

PatchStatus PatcherX86_32::PredictParameters(ByteSinkSet &)
{
    return kPatchOk;
}

PatchStatus PatcherX86_32::ToEncodedForm(ByteSourceSet &parameters, ByteSinkSet &out)
{
    if (!parameters.Empty())
        return kPatchFailed;
    std::unique_ptr<EncodedProgram> encoded;
    // The program holds copies of the bytes it encoded, so the old ones need not stay in memory too.
    std::function<void(const uint8_t *)> consumed;
    if (m_oldFile != nullptr) {
        consumed = [file = m_oldFile, released = m_oldStart](const uint8_t *end) mutable {
            if (end - released >= kReleaseStep) {
                file->ReleaseBefore(end);
                released = end;
            }
        };
    }
    const PatchStatus status = EncodeElement(m_oldStart + m_offset, m_length, encoded, std::move(consumed));
    if (m_oldFile != nullptr)
        m_oldFile->Release();
    if (status != kPatchOk)
        return status;
    return encoded->MoveTo(out);
}

PatchStatus PatcherX86_32::FromEncodedForm(ByteSourceSet &programStreams, ByteSink &ensemble)
{
    std::unique_ptr<EncodedProgram> encoded;
    if (ReadEncodedProgram(programStreams, encoded) != kPatchOk)
        return kBadEncodedProgram;
    return encoded->Assemble(ensemble) == kPatchOk ? kPatchOk : kAssemblyFailed;
}

} // namespace vxpatch
