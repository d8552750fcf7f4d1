#include "pipeline/filedigestqueue.h"

#include "pipeline/filedigest.h"

#include <algorithm>

FileDigestQueue::FileDigestQueue(const QStringList &paths, int threads)
    : m_paths(paths), m_digests(paths.size()), m_done(paths.size(), false)
{
    const int workers = std::min(std::max(threads, 1), std::max(int(paths.size()), 1));
    m_pool.setMaxThreadCount(workers);
    for (int i = 0; i < workers && !paths.isEmpty(); ++i)
        m_pool.start([this] { hashFiles(); });
}

FileDigestQueue::~FileDigestQueue()
{
    m_stopped = true;
    m_pool.waitForDone();
}

void FileDigestQueue::hashFiles()
{
    // Each thread takes the next file not yet taken, so that files are hashed
    // roughly in the order the caller asks for them.
    for (int index = m_next++; index < m_paths.size() && !m_stopped; index = m_next++) {
        const QString &path = m_paths[index];
        const QString digest = path.isEmpty() ? QString() : fileSha512Hex(path);
        QMutexLocker lock(&m_mutex);
        m_digests[index] = digest;
        m_done[index] = true;
        m_hashed.wakeAll();
    }
}

QString FileDigestQueue::digest(int index)
{
    QMutexLocker lock(&m_mutex);
    while (!m_done[index])
        m_hashed.wait(&m_mutex);
    return m_digests[index];
}
