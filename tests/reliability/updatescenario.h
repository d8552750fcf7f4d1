#pragma once

#include "releaseserver.h"
#include "sampleproduct.h"

#include <QString>
#include <QStringList>

// Release B of the sample product published as client version 2, and installations of
// release A with the test-key updater, for runs that meet a fault on the way from A to B.
//
//   UpdateScenario scenario(dir);
//   QVERIFY2(scenario.prepare(), qPrintable(scenario.error()));
//   // serve scenario.servedDir(); then per run:
//   const QString install = scenario.installA(runDir);
//   updater.run(install + "/update", UpdateScenario::clientUpdateArgs());
//   QCOMPARE(treeState(install), scenario.expectedB(install));
class UpdateScenario
{
public:
    static constexpr int kVersion = 2;
    // Release A once more, after B, for runs that go back and forth.
    static constexpr int kVersionAAgain = 3;
    // Release B adds data/noise.bin of this size, which packs to about as much.
    static constexpr int kNoiseSize = 1 << 20;

    explicit UpdateScenario(const QString &dir);

    // Builds both releases and the installed updater and publishes B; false with error()
    // saying why.
    bool prepare();
    QString error() const { return m_error; }

    // The web server's root; it holds the version server's answer too, whose stable
    // channel offers version 2, and a banner image, banner.png.
    QString servedDir() const { return m_dir + "/served"; }
    // The URL path of a file of release B's version directory, e.g. "/2/files/notes.txt".
    static QByteArray urlPath(const QString &remotePath);
    // The arguments the client starts the updater with for version 2.
    static QStringList clientUpdateArgs();
    // Publishes release A as kVersionAAgain, with patches from B; false with error().
    bool publishAAgain();
    // The arguments the client starts the updater with for a version.
    static QStringList clientUpdateArgs(int version);
    // The arguments that make the updater ask the version server for the version.
    static QStringList askingClientUpdateArgs() { return {"--clientupdate"}; }

    // Release A with its updater at runDir/install; returns that directory.
    QString installA(const QString &runDir) const;
    // treeState() of that installation once it has been updated to B; asked before the
    // update, since it reads the modes of the files it replaces.
    QStringList expectedB(const QString &install) const;
    // The same for an update back to A.
    QStringList expectedA(const QString &install) const;

private:
    static QStringList expectedAfter(const QString &install, const QString &release);

    const QString m_dir;
    SampleProduct m_product;
    QString m_error;
};
