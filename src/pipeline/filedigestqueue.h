#pragma once

#include <QMutex>
#include <QStringList>
#include <QThreadPool>
#include <QVector>
#include <QWaitCondition>
#include <atomic>

// Hashes a list of files with SHA-512 on all cores, ahead of the caller, who
// takes the digests in list order. Memory does not grow with the files: each
// thread reads its file in chunks. An empty path, or a file that cannot be
// read, gives an empty digest.
class FileDigestQueue
{
public:
    explicit FileDigestQueue(const QStringList &paths, int threads = QThread::idealThreadCount());
    // Files not yet started are left unhashed; the ones being hashed are waited for.
    ~FileDigestQueue();
    FileDigestQueue(const FileDigestQueue &) = delete;
    FileDigestQueue &operator=(const FileDigestQueue &) = delete;

    // Waits until the file at index is hashed.
    QString digest(int index);

private:
    void hashFiles();

    const QStringList m_paths;
    QVector<QString> m_digests;
    QVector<bool> m_done;
    std::atomic<int> m_next{0};
    std::atomic<bool> m_stopped{false};
    QMutex m_mutex;
    QWaitCondition m_hashed;
    // Last, so that its threads are done before anything they use goes.
    QThreadPool m_pool;
};
