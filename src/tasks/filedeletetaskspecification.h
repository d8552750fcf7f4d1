#pragma once

#include "tasks/fastfileoptaskspecification.h"

// Deletes a file or a directory. Deletions cannot be undone, so it keeps no journal.
class FileDeleteTaskSpecification : public FastFileOpTaskSpecification
{
    Q_OBJECT
public:
    // Deletes exactly `path`; an emptied directory's parents stay.
    FileDeleteTaskSpecification(bool failOnError, const QString &path, bool recursive, QObject *parent,
                                qreal weight);
    // Deletes `path` only when it lies strictly inside `boundary`; an empty
    // directory's parents that it leaves empty go too, up to but never
    // including `boundary`.
    FileDeleteTaskSpecification(bool failOnError, const QString &path, bool recursive,
                                const QString &boundary, QObject *parent, qreal weight);

protected:
    bool doOp() override;

private:
    bool remove(const QString &path);
    bool removeEmptyDir(const QString &path);
    bool isInsideBoundary(const QString &path) const;

    const bool m_failOnError;
    const bool m_recursive;
    // Clean absolute path; empty without a boundary.
    const QString m_boundary;
};
