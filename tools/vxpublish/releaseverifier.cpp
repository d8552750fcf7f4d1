/*
 * Checks one published version directory. For each product whose packed ini or signature is
 * present, it unpacks the ini, checks its size and its RSA signature against the public key, and
 * parses its sections into listed files and patches. It then checks every file against its digests
 * and every patch by applying it to an old file. Old files are found in the --from installations
 * or in other numeric versions under the output directory; findOld reads those versions once,
 * lazily, and indexes them by installed digest. Problems gather in m_problems and successes in
 * m_report, and verify succeeds only when there are no problems. Finally, for each --from
 * directory, it estimates what a client would download.
 */
#include "releaseverifier.h"

#include "ensembleapplier.h"
#include "ininames.h"
#include "patchstatus.h"
#include "pipeline/crypt_exception.h"
#include "pipeline/crypto.h"
#include "preprocessedfile.h"
#include "productfiles.h"
#include "streams.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <zlib.h>

namespace {

// Packed files that are not preprocessed LZMA2 files are gzip files.
bool isPreprocessed(const QString &name)
{
    // section('.', -1) is the text after the last dot, so "a.dll._lzma2_" matches, and a name with
    // no dot is compared whole.
    return name.section('.', -1) == QLatin1String("_lzma2_");
}

bool gunzip(const QByteArray &packed, QByteArray &out)
{
    // Zero initialisation leaves the allocator fields null, so zlib uses its default allocator.
    z_stream stream{};
    // 16: a gzip header and trailer around the deflate data.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.constData()));
    stream.avail_in = uInt(packed.size());
    // Output is produced in 64 KiB chunks, each appended to out as it is filled.
    char buffer[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, int(sizeof buffer - stream.avail_out));
        // Any status other than Z_OK ends the loop. Only Z_STREAM_END counts as success, so
        // truncated or corrupt input returns false.
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END;
}

} // namespace

// For example, outDir "/srv/out" and version 42 give "/srv/out/42".
ReleaseVerifier::ReleaseVerifier(const Options &options)
    : m_options(options), m_versionDir(QDir(options.outDir).filePath(QString::number(options.version)))
{
}

bool ReleaseVerifier::verify()
{
    QList<Product> products;
    // A product is considered when either file exists, so a version holding only one of them is
    // reported by readProduct rather than skipped.
    for (const bool client : {true, false}) {
        if (!QFileInfo::exists(QDir(m_versionDir).filePath(productIniName(client) + kPackedSuffix)) &&
            !QFileInfo::exists(QDir(m_versionDir).filePath(productIniName(client) + kSignatureSuffix)))
            continue;
        Product product;
        if (readProduct(m_versionDir, client, true, product))
            products << product;
    }
    // "Holds no release" is reported only when readProduct recorded nothing, so a broken ini is
    // not also called an empty version.
    if (products.isEmpty() && m_problems.isEmpty())
        problem(QString("%1 holds no release").arg(m_versionDir));
    for (const Product &product : qAsConst(products)) {
        // The success line is written only when checking this product's files and patches added no
        // problem.
        const int before = m_problems.size();
        for (const ListedFile &file : product.files)
            checkFile(file);
        for (const ListedPatch &patch : product.patches)
            checkPatch(product, patch);
        if (m_problems.size() == before)
            m_report << QString("%1's release: signature, %2 files and %3 patches verified")
                            .arg(productName(product.client))
                            .arg(product.files.size())
                            .arg(product.patches.size());
    }
    // Installation reports come after all checks, once per --from directory and product.
    for (const QString &dir : m_options.fromDirs)
        for (const Product &product : qAsConst(products))
            reportInstallation(dir, product);
    return m_problems.isEmpty();
}

// When checkSignature is false, as for other versions, the size and signature checks are skipped
// and failures return false without recording a problem.
bool ReleaseVerifier::readProduct(const QString &versionDir, bool client, bool checkSignature,
                                  Product &product)
{
    const QString name = productIniName(client);
    const QString what = QString("the %1's product ini in %2").arg(productName(client), versionDir);
    QByteArray packed;
    vxpatch::ByteSink unpacked;
    if (!readWholeFile(QDir(versionDir).filePath(name + kPackedSuffix), packed) ||
        !vxpatch::DecompressPreprocessedData(packed.constData(), size_t(packed.size()), unpacked)) {
        if (checkSignature)
            problem(QString("cannot unpack %1").arg(what));
        return false;
    }
    const QByteArray ini = bytesOf(unpacked);
    if (checkSignature) {
        // A refused size is recorded, but reading goes on, so later problems are reported too.
        const QString sizeProblem = whyIniSizeIsRefused(ini.size(), packed.size());
        if (!sizeProblem.isEmpty())
            problem(QString("%1: %2").arg(what, sizeProblem));
        QByteArray signature;
        if (!readWholeFile(QDir(versionDir).filePath(name + kSignatureSuffix), signature) ||
            signature.isEmpty()) {
            problem(QString("cannot read the signature of %1").arg(what));
            return false;
        }
        try {
            RsaKey key;
            importKey(key, reinterpret_cast<const unsigned char *>(m_options.publicKey.constData()),
                      (unsigned long)m_options.publicKey.size());
            // The signature covers the unpacked ini bytes, not the packed file.
            if (!verifySignature(key, reinterpret_cast<const unsigned char *>(ini.constData()),
                                 (unsigned long)ini.size(),
                                 reinterpret_cast<const unsigned char *>(signature.constData()),
                                 (unsigned long)signature.size())) {
                problem(QString("the signature of %1 does not verify with the key").arg(what));
                return false;
            }
        } catch (const crypt_exception &e) {
            // A signature made with another key may not even decode.
            problem(QString("the signature of %1 does not verify with the key (%2)").arg(what, e.what()));
            return false;
        }
    }
    // QSettings reads from a file, so the verified bytes are written into a temporary directory
    // that is removed when scratch goes out of scope.
    QTemporaryDir scratch;
    QFile file(scratch.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(ini) != ini.size()) {
        problem(QString("cannot write %1").arg(file.fileName()));
        return false;
    }
    file.close();
    product.client = client;
    QSettings settings(file.fileName(), QSettings::IniFormat);
    // An ini without keys makes the product unusable, and it is dropped.
    if (settings.allKeys().isEmpty()) {
        if (checkSignature)
            problem(QString("%1 lists no files").arg(what));
        return false;
    }
    // Each group is entered before readSection runs, so the keys it sees are relative to that
    // section.
    for (const QString &section : settings.childGroups()) {
        settings.beginGroup(section);
        readSection(settings, section, product);
        settings.endGroup();
    }
    return true;
}

void ReleaseVerifier::readSection(QSettings &ini, const QString &section, Product &product)
{
    const QString where = QString("the %1's section %2").arg(productName(product.client), section);
    for (const QString &key : ini.allKeys()) {
        const QString value = ini.value(key).toString();
        // Patch keys are tested first, so a patch line is recognised in any section, including the
        // delete and command sections.
        if (isPatchKey(key)) {
            PatchLine line;
            if (!PatchLine::parse(key, value, line)) {
                problem(QString("%1: the patch line %2 does not have 5 fields; clients stop at it")
                            .arg(where, key));
                continue;
            }
            product.patches << ListedPatch{section,           key,          line.hash,
                                           qint64(line.size), line.oldHash, qint64(line.oldSize),
                                           line.installedPath};
        } else if (section == QLatin1String(kDeleteSection)) {
            // A deletion value only has to parse as an integer; what it means is not checked here.
            bool ok = false;
            value.toInt(&ok);
            if (!ok)
                problem(QString("%1: the value of %2 is not a number").arg(where, key));
        } else if (section == QLatin1String(kPreInstallSection) ||
                   section == QLatin1String(kPostInstallSection)) {
            CommandLine line;
            // A command line is only parsed; it is never run.
            if (!CommandLine::parse(key, ini.value(key).toStringList(), line))
                problem(QString("%1: the command %2 names no system").arg(where, key));
        } else {
            // A plain two-field line is given its own name, digest and size as its installed
            // values. Later, path equal to name is what marks a file as not packed.
            FileLine line;
            if (!FileLine::parse(key, value, line)) {
                problem(
                    QString("%1: the line %2 does not have 2 or 5 fields; clients skip it").arg(where, key));
                continue;
            }
            // A plain file is installed as it is downloaded.
            if (!line.isPacked())
                product.files << ListedFile{section,           key, line.hash, qint64(line.size), line.hash,
                                            qint64(line.size), key};
            else
                product.files << ListedFile{section,
                                            key,
                                            line.hash,
                                            qint64(line.size),
                                            line.installedHash,
                                            qint64(line.installedSize),
                                            line.installedPath};
        }
    }
}

void ReleaseVerifier::checkFile(const ListedFile &file)
{
    // A listed file lives at <version>/<section>/<name>.
    const QString path = QDir(m_versionDir).filePath(file.section + "/" + file.name);
    // A refused name is reported, but the file is still checked.
    const QString reason = whyFileNameIsRefused(file.name);
    if (!reason.isEmpty())
        problem(QString("%1: %2").arg(path, reason));
    QByteArray data;
    if (!readWholeFile(path, data)) {
        problem(QString("%1 is missing").arg(path));
        return;
    }
    // The downloaded bytes must match first; unpacking is tried only after they do.
    if (data.size() != file.size || sha512Hex(data) != file.hash) {
        problem(QString("%1 is not the file its line describes (size or digest differ)").arg(path));
        return;
    }
    QByteArray installed;
    // Only packed files are unpacked; for a plain file the digest check above already covers the
    // installed content.
    if (file.path != file.name && !unpackFile(path, file, installed))
        problem(QString("%1 does not unpack to the file its line describes").arg(path));
}

bool ReleaseVerifier::unpackFile(const QString &packedPath, const ListedFile &file, QByteArray &installed)
{
    QByteArray packed;
    if (!readWholeFile(packedPath, packed))
        return false;
    // For a plain file, the bytes installed are the bytes downloaded.
    if (file.path == file.name) {
        installed = packed;
    } else if (isPreprocessed(file.name)) {
        // Bounded by the listed size, as a client unpacks it.
        vxpatch::ByteSink out;
        // The clamp turns a negative listed size into a limit of 0 rather than a huge size_t.
        if (!vxpatch::DecompressPreprocessedData(packed.constData(), size_t(packed.size()), out,
                                                 size_t(qMax<qint64>(file.installedSize, 0))))
            return false;
        installed = bytesOf(out);
    } else if (!gunzip(packed, installed)) {
        return false;
    }
    // Both the size and the SHA-512 digest of the unpacked bytes must equal the listed installed
    // values.
    return installed.size() == file.installedSize && sha512Hex(installed) == file.installedHash;
}

void ReleaseVerifier::checkPatch(const Product &product, const ListedPatch &patch)
{
    const QString path = QDir(m_versionDir).filePath(patch.section + "/" + patch.name);
    // The patch must install a path that some packed file of the same section installs; plain
    // files, whose path equals their name, never qualify.
    const auto target = std::find_if(product.files.begin(), product.files.end(), [&](const ListedFile &file) {
        return file.section == patch.section && file.path == patch.target && file.path != file.name;
    });
    if (target == product.files.end()) {
        problem(QString("%1 patches %2, which no packed file of its section installs; clients never use it")
                    .arg(path, patch.target));
        return;
    }
    QByteArray data;
    // The patch file itself is checked against its size and digest before it is applied.
    if (!readWholeFile(path, data) || data.size() != patch.size || sha512Hex(data) != patch.hash) {
        problem(QString("%1 is missing or not the file its line describes").arg(path));
        return;
    }
    if (patch.oldSize == 0) {
        problem(QString("%1 patches an empty file, which clients cannot patch").arg(path));
        return;
    }
    QByteArray old;
    if (!findOld(patch.oldHash, patch.target, old)) {
        problem(
            QString("%1 was not applied: no file with its old digest is in another version below %2 or in "
                    "an installation given with --from")
                .arg(path, m_options.outDir));
        return;
    }
    // Bounded by the listed size, as a client applies it.
    vxpatch::ByteSink result;
    // The same clamp as in unpackFile: a negative installed size becomes a limit of 0.
    result.SetLimit(size_t(qMax<qint64>(target->installedSize, 0)));
    const vxpatch::PatchStatus status = vxpatch::ApplyEnsemblePatchToBuffer(
        reinterpret_cast<const uint8_t *>(old.constData()), size_t(old.size()),
        reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()), result);
    // Success needs both a clean apply and output whose digest equals the target's installed
    // digest.
    if (status != vxpatch::kPatchOk)
        problem(QString("%1 does not apply: %2").arg(path, vxpatch::PatchStatusName(status)));
    else if (sha512Hex(bytesOf(result)) != target->installedHash)
        problem(QString("%1 does not make %2 as the release has it").arg(path, patch.target));
}

// Installations are searched first, and only at the target's own path. After that, a file of
// another version with the same installed digest is used, whatever its path.
bool ReleaseVerifier::findOld(const QString &hash, const QString &target, QByteArray &old)
{
    for (const QString &dir : m_options.fromDirs)
        if (readWholeFile(QDir(dir).filePath(target), old) && sha512Hex(old) == hash)
            return true;
    // The flag is set before the scan, so other versions are read at most once, even when they
    // supply nothing.
    if (!m_otherVersionsRead) {
        m_otherVersionsRead = true;
        const QDir out(m_options.outDir);
        for (const QString &version : out.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool numeric = false;
            // toInt runs before numeric is tested. For version 42, "41" is read, while "42" and
            // "tmp" are skipped.
            if (version.toInt(&numeric) == m_options.version || !numeric)
                continue;
            // Another version only lends its files; its own signature is not this run's business.
            for (const bool client : {true, false}) {
                Product product;
                if (!readProduct(out.filePath(version), client, false, product))
                    continue;
                for (const ListedFile &file : qAsConst(product.files))
                    m_otherVersions.insert(
                        file.installedHash,
                        qMakePair(out.filePath(version + "/" + file.section + "/" + file.name), file));
            }
        }
    }
    const auto it = m_otherVersions.constFind(hash);
    // The stored file is unpacked and its digest is checked again before it serves as the old
    // file.
    return it != m_otherVersions.constEnd() && unpackFile(it->first, it->second, old);
}

void ReleaseVerifier::reportInstallation(const QString &dir, const Product &product)
{
    // full sums the download sizes of all listed files; fetched sums only what this installation
    // would need.
    qint64 full = 0;
    qint64 fetched = 0;
    int files = 0;
    int patched = 0;
    for (const ListedFile &file : product.files) {
        full += file.size;
        QByteArray installed;
        // A file missing from the installation counts as a full download.
        if (!readWholeFile(QDir(dir).filePath(file.path), installed)) {
            fetched += file.size;
            ++files;
            continue;
        }
        const QString digest = sha512Hex(installed);
        // Clients try the patches of a file from the last listed back to the first.
        const auto patch =
            std::find_if(product.patches.rbegin(), product.patches.rend(), [&](const ListedPatch &p) {
                return p.section == file.section && p.target == file.path && p.oldHash == digest;
            });
        // Patches are used only for packed files. Otherwise the file is fetched only when the
        // installed digest differs, so a file already up to date adds nothing.
        if (file.path != file.name && patch != product.patches.rend()) {
            fetched += patch->size;
            ++files;
            ++patched;
        } else if (digest != file.installedHash) {
            fetched += file.size;
            ++files;
        }
    }
    m_report << QString(
                    "%1: for the %2's release a client would fetch %3 of %4 files (%5 as patches), %6 bytes; "
                    "a full download is %7 bytes")
                    .arg(dir, productName(product.client))
                    .arg(files)
                    .arg(product.files.size())
                    .arg(patched)
                    .arg(fetched)
                    .arg(full);
}
