// Compiles the download, replace and delete lists from the input as the product
// ini, once for a client and once for an updater update, each in fresh
// temporary and installation directories beside each other. The compilation
// may only read the installation and write copies of installed files into the
// temporary directory, and every name it lists must stay inside its directory.
#include "pipeline/makedownloadreplacelistfunc.h"
#include "productini/productini.h"
#include "shell/configuration.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// Installed files; the seeds name their digests, so that up-to-date files are
// reached too (an updater update copies those into the temporary directory).
const char *const kInstalled[][2] = {
    {"update", "updater program"},
    {"lib/libcore.so", "core library"},
    {"data/readme.txt", "read me"},
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    check(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
}

// Every entry below `dir` by relative path, with a file's content.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries.insert(QDir(dir).relativeFilePath(path), it.fileInfo().isFile() ? readAll(path) : "<dir>");
    }
    return entries;
}

void checkNames(const UpdateLists &lists)
{
    for (const DownloadEntry &d : lists.downloadList)
        check(isInsidePath(d.name));
    for (const ReplaceEntry &r : lists.replaceList)
        check(isInsidePath(r.name) && isInsidePath(r.installName()) &&
              (!r.hasPatch() || isInsidePath(r.patch)));
    for (const DeleteEntry &e : lists.deleteList)
        check(isInsidePath(e.name));
    for (const InstallCommand &c : lists.preInstallList + lists.postInstallList)
        check(isInsidePath(c.command));
}

void compile(const QByteArray &ini, bool clientUpdate)
{
    QTemporaryDir root;
    check(root.isValid());
    const QString tempDir = root.filePath("temp");
    const QString installDir = root.filePath("install");
    check(QDir().mkpath(tempDir) && QDir().mkpath(installDir));
    for (const auto &file : kInstalled)
        writeFile(installDir + "/" + file[0], file[1]);
    const QString iniName = productIniName(clientUpdate);
    writeFile(tempDir + "/" + iniName, ini);
    const QMap<QString, QByteArray> installedBefore = snapshot(installDir);

    Configuration config;
    check(config.parseCommandLineOptions(clientUpdate ? QStringList{"update", "--clientupdate", "client", "7"}
                                                      : QStringList{"update", "update", "7"}));
    check(config.initalizeStart(tempDir, installDir));
    const auto lists = std::make_shared<UpdateLists>();
    MakeDownloadReplaceListFunc func(config, lists);
    func.run();

    checkNames(*lists);
    check(
        QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ==
        QStringList({"install", "temp"}));
    check(snapshot(installDir) == installedBefore);
    // Besides the product ini, the temporary directory holds only copies of installed files.
    const QMap<QString, QByteArray> temp = snapshot(tempDir);
    for (auto it = temp.begin(); it != temp.end(); ++it)
        check(it.key() == iniName || installedBefore.value(it.key()) == it.value());
}

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The compilation logs every line it reads; at fuzzing speed that is all the time spent.
    static const bool quiet = (qInstallMessageHandler(dropMessage), true);
    // No update.ini of the machine's user may choose a channel.
    static const QTemporaryDir configDir;
    static const bool configured = qputenv("VX3_CONFIG_DIR", configDir.path().toUtf8());
    (void)quiet;
    check(configured);

    const QByteArray ini(reinterpret_cast<const char *>(data), int(size));
    compile(ini, true);
    compile(ini, false);
    return 0;
}
