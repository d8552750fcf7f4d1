#pragma once

// The product ini: the signed description of one version of one product that
// the publisher writes and the updater reads. Its names and the forms of its
// lines live here, in one place, for both sides; only Qt Core is needed.

#include <QString>
#include <QStringList>

// The platform every product name carries: "client" + kPlatformTag is the
// client's type, and the stem of its ini name.
constexpr char kPlatformTag[] = "_linux_amd64";
// Between the fields of a value.
constexpr char kFieldSeparator[] = "::";
// A packed file: the product ini on the server, and the packed files it lists.
constexpr char kPackedSuffix[] = "._lzma2_";
// The product ini's signature beside it.
constexpr char kSignatureSuffix[] = ".sig";
// Every key with this ending is a patch line, in any section.
constexpr char kPatchSuffix[] = "_patch_";
// Sections with a role; any other section holds product files and names their server directory.
constexpr char kDeleteSection[] = "delete";
constexpr char kPreInstallSection[] = "preinstall";
constexpr char kPostInstallSection[] = "postinstall";
// The operating system name under which an install command runs here.
constexpr char kThisOperatingSystem[] = "linux64";

// What a packed ini may take on the wire and once unpacked: it arrives over
// plain HTTP before its signature can be checked.
constexpr qint64 kMaxPackedIniSize = 8 << 20;
constexpr qint64 kMaxIniSize = 16 << 20;

// Values of a delete line.
enum DeleteCode
{
    DeleteFile = 0,
    DeleteDirectory = 2, // with everything in it
};
// Below 10 and 12 delete; 10, 11 and 13 up are kept for other uses and skipped.
bool isDeletion(int value);

// "client" -> "client_linux_amd64".
QString productType(const QString &product);
// "vx3_client_linux_amd64.ini" for the client, "update_linux_amd64.ini" for the updater.
QString productIniName(bool client);
// The patch of installedPath from the k-th earlier release: "<path>_<k>_patch_".
QString patchName(const QString &installedPath, int k);
bool isPatchKey(const QString &key);

// True for a path that names something inside the directory it is relative to:
// not absolute, and no component empty, "." or "..". The product ini is signed, but a
// publishing mistake must still not reach outside the installation.
bool isInsidePath(const QString &relativePath);

// True when a digest that was read (not empty) is `expectedHex`, in either case.
bool sameSha512Hex(const QString &actualHex, const QString &expectedHex);

// A line of a product file section: a plain file (name=digest::size), or a packed
// file (name=digest::size::installed digest::installed size::installed path).
struct FileLine
{
    QString name;
    QString hash;
    quint64 size = 0;
    QString installedHash;
    quint64 installedSize = 0;
    QString installedPath;
    bool packed = false; // the last three fields are there

    bool isPacked() const { return packed; }
    QString value() const;
    // False for a value without 2 or 5 fields; sizes that do not parse count as 0.
    static bool parse(const QString &name, const QString &value, FileLine &line);
};

// A patch line: name=patch digest::patch size::old digest::old size::installed path.
struct PatchLine
{
    QString name;
    QString hash;
    quint64 size = 0;
    QString oldHash;
    quint64 oldSize = 0;
    QString installedPath;

    QString value() const;
    // False for a value without exactly 5 fields.
    static bool parse(const QString &name, const QString &value, PatchLine &line);
};

// An install command line: program=OS list, arguments (a list in the ini's syntax).
struct CommandLine
{
    QString program;
    QStringList operatingSystems;
    QStringList arguments;

    QStringList value() const;
    // False for an empty value, which names no operating system.
    static bool parse(const QString &program, const QStringList &value, CommandLine &line);
    // How often the command runs here: once per naming of this system.
    int runsHere() const;
};
