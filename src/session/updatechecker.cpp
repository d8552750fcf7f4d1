/*
 * Fetches the version document on a separate downloader thread and turns the reply into
 * UpdateVersions. checkForUpdate() starts the thread. The download_available reply is parsed and
 * emitted as update_available, and then the checker deletes itself.
 */
#include "session/updatechecker.h"

#include "session/protobufhelper.h"
#include "shell/configuration.h"
#include "shell/serverurls.h"

#include <QNetworkRequest>
#include <QUrl>

UpdateChecker::UpdateChecker(QObject *parent) : VersionCheck(parent) {}

UpdateChecker::~UpdateChecker()
{
    // The request thread must not outlive the checker that waits for it.
    if (m_downloader) {
        m_downloader->quit();
        m_downloader->wait();
    }
}

void UpdateChecker::checkForUpdate()
{
    QNetworkRequest request{QUrl(ServerUrls::versionUrl())};
    auto *downloader = new HTTPDownloader(request, m_timeoutMs);
    // A guarded pointer, so the destructor sees null once the thread object has deleted itself.
    m_downloader = downloader;
    connect(downloader, &HTTPDownloader::download_available, this, &UpdateChecker::on_updateCheckAvailable);
    // Released only once its thread has ended.
    connect(downloader, &QThread::finished, downloader, &QObject::deleteLater);
    downloader->start();
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    UpdateVersions versions;
    VersionsResult result;
    // When parsing fails, a default-built UpdateVersions is emitted instead.
    if (parseVersions(updateData, &result))
        versions = toUpdateVersions(result);
    emit update_available(versions);
    deleteLater();
}
