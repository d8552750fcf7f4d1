#include "pipeline/inidownloadtaskspecification.h"

#include "pipeline/checksignaturetaskspecification.h"
#include "pipeline/downloadtaskspecification.h"
#include "pipeline/fileunpacktaskspecification_lzma2.h"
#include "pipeline/productini.h"
#include "shell/configuration.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {
constexpr qreal kDownloadWeight = 0.3333;
} // namespace

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *manager,
                                                           Configuration *config, QObject *parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Manager(manager), m_Config(config)
{
}

void IniDownloadTaskSpecification::execute()
{
    emit message(QStringLiteral("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::reset()
{
    clearSubTasks();
    TaskSpecification::reset();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString iniName = productIniName(m_Config->isClientUpdate());
    const QString packedName = iniName + QStringLiteral("._lzma2_");
    const QString sigName = iniName + QStringLiteral(".sig");
    const QString tempDir = m_Config->tempDir() + "/";
    qDebug() << "makeSubtasksAndStart" << iniName << packedName;

    // What is already there is used as it is; the signature check below always runs.
    qreal checkWeight = 1.0;
    if (!QFileInfo::exists(tempDir + iniName)) {
        qDebug() << "Requesting" << packedName;
        addSubTask(new DownloadTaskSpecification(m_Manager, packedName, m_Config->newVersion(),
                                                 tempDir + packedName, -1, this, kDownloadWeight));
        // Unpacking a small ini takes no time worth a share; with one the
        // stage's progress would pass its weight and fall back at the end.
        addSubTask(new FileUnpackTaskSpecification_lzma2(nullptr, tempDir + packedName, tempDir + iniName,
                                                         this, 0.0));
        checkWeight -= kDownloadWeight;
    }
    if (!QFileInfo::exists(tempDir + sigName)) {
        qDebug() << "Requesting" << sigName;
        addSubTask(new DownloadTaskSpecification(m_Manager, sigName, m_Config->newVersion(),
                                                 tempDir + sigName, -1, this, kDownloadWeight));
        checkWeight -= kDownloadWeight;
    }
    auto *check = new CheckSignatureTaskSpecification(tempDir + iniName, QString(), true, this, checkWeight);
    if (!m_publicKey.isEmpty())
        check->setPublicKey(m_publicKey);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);

    setState(TASK_RUNNING);
    startSubTasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    if (pass)
        return;
    qDebug() << "Failed to verify product ini, aborting";
    emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
    // Kept, they would fail every later run of this session: the next run fetches them again.
    const QString ini = m_Config->tempDir() + "/" + productIniName(m_Config->isClientUpdate());
    for (const QString &file : {ini, ini + "._lzma2_", ini + ".sig"})
        QFile::remove(file);
    setFailed();
}
