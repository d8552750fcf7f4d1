#include "pipeline/inidownloadtaskspecification.h"

#include "pipeline/checksignaturetaskspecification.h"
#include "pipeline/downloadtaskspecification.h"
#include "pipeline/fileunpacktaskspecification_lzma2.h"
#include "productini/productini.h"
#include "shell/configuration.h"

#include <QDebug>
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
    m_checkedLocalCopies = false;
    m_fetchAgain = false;
    TaskSpecification::reset();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString iniName = productIniName(m_Config->isClientUpdate());
    const QString packedName = iniName + QLatin1String(kPackedSuffix);
    const QString sigName = iniName + QLatin1String(kSignatureSuffix);
    const QString tempDir = m_Config->tempDir() + "/";
    qDebug() << "makeSubtasksAndStart" << iniName << packedName;

    // What is already there is used as it is; the signature check below always runs.
    qreal checkWeight = 1.0;
    m_checkedLocalCopies = false;
    if (!QFileInfo::exists(tempDir + iniName)) {
        qDebug() << "Requesting" << packedName;
        auto *download = new DownloadTaskSpecification(m_Manager, packedName, m_Config->newVersion(),
                                                       tempDir + packedName, -1, this, kDownloadWeight);
        download->setSizeLimit(kMaxPackedIniSize);
        addSubTask(download);
        // Unpacking a small ini takes no time worth a share; with one the
        // stage's progress would pass its weight and fall back at the end.
        auto *unpack = new FileUnpackTaskSpecification_lzma2(nullptr, tempDir + packedName, tempDir + iniName,
                                                             this, 0.0);
        unpack->setMaxUnpackedSize(kMaxIniSize);
        addSubTask(unpack);
        checkWeight -= kDownloadWeight;
    } else {
        m_checkedLocalCopies = true;
    }
    if (!QFileInfo::exists(tempDir + sigName)) {
        qDebug() << "Requesting" << sigName;
        auto *download = new DownloadTaskSpecification(m_Manager, sigName, m_Config->newVersion(),
                                                       tempDir + sigName, -1, this, kDownloadWeight);
        download->setSizeLimit(kMaxPackedIniSize);
        addSubTask(download);
        checkWeight -= kDownloadWeight;
    } else {
        m_checkedLocalCopies = true;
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

void IniDownloadTaskSpecification::subtasksDone()
{
    if (!m_fetchAgain || cancelRequested()) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    m_fetchAgain = false;
    removeLocalCopies();
    clearSubTasks();
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::removeLocalCopies()
{
    const QString base = m_Config->tempDir() + "/" + productIniName(m_Config->isClientUpdate());
    for (const QString &suffix : {QString(), QString(kPackedSuffix), QString(kSignatureSuffix)})
        QFile::remove(base + suffix);
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    if (pass)
        return;
    // An earlier try may have left a damaged or stale copy; like a download
    // with a wrong digest, it gets one fresh fetch before the run gives up.
    if (m_checkedLocalCopies && !cancelRequested()) {
        qDebug() << "Product ini in the temporary directory failed its check, fetching it again";
        emit message(QStringLiteral("The product ini in the temporary directory could not be verified; "
                                    "downloading it again"));
        m_fetchAgain = true;
        return;
    }
    qDebug() << "Failed to verify product ini, aborting";
    emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
    // The check task fails too, and the composed rule then ends this stage
    // failed; ending it here as well would end it twice.
}
