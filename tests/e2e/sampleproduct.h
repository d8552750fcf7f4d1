#pragma once

#include <QString>
#include <QStringList>

// Two releases, A and B, of a small client product, written by the test: real ELF
// programs and a shared library compiled from two versions of their source, texts,
// data, the client's start script and install command scripts. B changes, adds and
// removes files against A. Given an argument, a program waits for a line on its input
// before it runs and prints "version N: ...". The scripts leave markers in $TMPDIR,
// which the updater passes on to the programs it starts; the pre-install script fails
// while $TMPDIR/preinstall-fails exists.
class SampleProduct
{
public:
    explicit SampleProduct(const QString &dir);

    // Writes releaseA() and releaseB(); false with error() saying why.
    bool build();

    QString releaseA() const { return m_dir + "/A"; }
    QString releaseB() const { return m_dir + "/B"; }
    QString error() const { return m_error; }

private:
    bool compile(int version, bool library, const QString &out);
    bool write(const QString &path, const QByteArray &data, bool executable = false);

    const QString m_dir;
    QString m_error;
};

// A text of about size bytes whose lines depend on seed; two seeds give texts that
// share most of their lines.
QByteArray sampleText(int size, int seed);
