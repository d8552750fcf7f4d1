/*
 * Writes releases A and B of the sample product. Program source is generated per version and
 * compiled with g++, while texts, scripts and data are written directly. build wipes the
 * directory, then runs every step in a chain of && that stops at the first failure, with m_error
 * naming it.
 */
#include "sampleproduct.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

// Enough functions that the disassemblers find real code, and a second version that
// shifts every address by adding a function in front and changes a few constants.
QByteArray programSource(int version, bool library)
{
    QString s = "#include <cstdio>\n";
    // Only version 2 and later define vx_added ahead of the other functions.
    if (version >= 2)
        s += QString("extern \"C\" int vx_added(int x) { return x * %1 + 3; }\n").arg(version + 5);
    for (int i = 0; i < 150; ++i) {
        // Only i divisible by 37 (0, 37, 74, 111, 148) gets a version-dependent constant; for
        // version 2, i = 37 becomes 2037.
        const int constant = (version >= 2 && i % 37 == 0) ? i + 1000 * version : i;
        s += QString("extern \"C\" int vx_f%1(int x) { int y = x ^ %2; for (int j = 0; j < (y & 7); ++j) "
                     "y = y * %3 + j; return y; }\n")
                 .arg(i)
                 .arg(constant)
                 .arg(i + 3);
    }
    // The table holds the address of each of the 150 functions; vx_sum or main calls them all
    // through it.
    s += "typedef int (*fn)(int);\nstatic fn table[] = {";
    for (int i = 0; i < 150; ++i)
        s += QString("vx_f%1,").arg(i);
    s += "};\n";
    if (library)
        s += "extern \"C\" int vx_sum(int x) { int s = 0; for (fn f : table) s += f(x); return s; }\n";
    else
        // With an argument, a program waits for a line on its input before it runs its
        // code: a test can keep it running while its file is replaced.
        s += QString("int main(int argc, char **) { if (argc > 1) std::getchar();\n"
                     "  int s = 0; for (fn f : table) s += f(argc);\n"
                     "  std::printf(\"version %1: %d\\n\", s); return 0; }\n")
                 .arg(version);
    return s.toUtf8();
}

QByteArray script(const QString &body)
{
    return ("#!/bin/sh\n" + body + "\n").toUtf8();
}

} // namespace

QByteArray sampleText(int size, int seed)
{
    QByteArray text;
    // Whole lines are appended until size is reached, so the text can run past size by up to one
    // line.
    for (int line = 0; text.size() < size; ++line) {
        const int value = line % 97 == 0 ? line * seed : line;
        text += "Line " + QByteArray::number(line) + " of the manual says " +
                QByteArray::number(value * 31 % 1009) + ".\n";
    }
    return text;
}

SampleProduct::SampleProduct(const QString &dir) : m_dir(QDir(dir).absolutePath()) {}

bool SampleProduct::write(const QString &path, const QByteArray &data, bool executable)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        m_error = "cannot write " + path;
        return false;
    }
    file.close();
    // The execute bits are added to the permissions the file already has, after close has flushed
    // the data.
    if (executable)
        file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    return true;
}

bool SampleProduct::compile(int version, bool library, const QString &out)
{
    // The source goes next to out as out.cpp and is removed whether or not g++ succeeded.
    const QString source = out + ".cpp";
    if (!write(source, programSource(version, library)))
        return false;
    QStringList args{"-O2", "-o", out, source};
    if (library)
        args = QStringList{"-shared", "-fPIC"} + args;
    QProcess gcc;
    gcc.setProcessChannelMode(QProcess::MergedChannels);
    gcc.start("g++", args);
    const bool built =
        gcc.waitForFinished(120000) && gcc.exitStatus() == QProcess::NormalExit && gcc.exitCode() == 0;
    QFile::remove(source);
    if (!built)
        m_error = "g++ failed: " + QString::fromLocal8Bit(gcc.readAll()) + gcc.errorString();
    return built;
}

bool SampleProduct::build()
{
    const QString a = releaseA() + "/";
    const QString b = releaseB() + "/";
    // Removing the whole directory first leaves no file of an earlier run in either release.
    QDir(m_dir).removeRecursively();
    // Some files exist only in B: bin/vxhelper built from version 3, docs/changes.txt,
    // data/big.bin of 4 << 20 bytes and the install scripts. Others exist only in A: obsolete.txt,
    // old5.txt, legacy12.txt, textvalue.txt and plugins/. same.txt and the keep files are
    // identical in both.
    return compile(1, false, a + "vx3client_linux_amd64") && compile(2, false, b + "vx3client_linux_amd64") &&
           compile(1, true, a + "lib/libvxsample.so") && compile(2, true, b + "lib/libvxsample.so") &&
           compile(3, false, b + "bin/vxhelper") &&
           write(a + "vx3client_runscript.sh", script("echo \"A $PWD\" > \"$TMPDIR/client-started\""),
                 true) &&
           write(b + "vx3client_runscript.sh", script("echo \"B $PWD\" > \"$TMPDIR/client-started\""),
                 true) &&
           write(b + "preinstall.sh",
                 script("[ -e \"$TMPDIR/preinstall-fails\" ] && exit 1\n"
                        "echo \"$@\" > \"$TMPDIR/preinstall-ran\""),
                 true) &&
           write(b + "postinstall.sh",
                 script("[ \"$1\" = --restart ] && exit 1010\necho \"$@\" > \"$TMPDIR/postinstall-ran\""),
                 true) &&
           write(a + "docs/manual.txt", sampleText(40000, 1)) &&
           write(b + "docs/manual.txt", sampleText(40000, 2)) &&
           write(b + "docs/changes.txt", sampleText(3000, 5)) && write(a + "notes.txt", "notes of A\n") &&
           write(b + "notes.txt", "notes of B, longer\n") &&
           write(a + "data/table.dat", sampleText(20000, 3)) &&
           write(b + "data/table.dat", sampleText(20000, 4)) &&
           write(b + "data/big.bin", QByteArray(4 << 20, 'b')) &&
           write(a + "same.txt", "same in A and B\n") && write(b + "same.txt", "same in A and B\n") &&
           write(a + "keep10.txt", "kept\n") && write(b + "keep10.txt", "kept\n") &&
           write(a + "keep11.txt", "kept\n") && write(b + "keep11.txt", "kept\n") &&
           write(a + "keep13.txt", "kept\n") && write(b + "keep13.txt", "kept\n") &&
           write(a + "obsolete.txt", "gone in B\n") && write(a + "old5.txt", "gone in B\n") &&
           write(a + "legacy12.txt", "gone in B\n") && write(a + "textvalue.txt", "gone in B\n") &&
           write(a + "plugins/a.so", "gone in B\n") && write(a + "plugins/sub/b.txt", "gone in B\n");
}
