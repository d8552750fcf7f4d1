#pragma once

#include "tasks/composedtaskspecification.h"
#include "tasks/rollback.h"
#include "tasks/updatelists.h"

#include <QFileDevice>

class Configuration;

// Puts one file of the replace list in place in the installation directory:
// copied when plain, unpacked when packed, rebuilt from the installed version
// when patched; unpacked and patched files are checked against their digest.
// An installed file in the way is first moved aside to the temporary directory,
// so that undoing the replacement brings it back. Its journal goes to the list
// stage on success and is played back on failure.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceTaskSpecification(const ReplaceEntry &entry, RollbackDataList *parentRollback,
                                 Configuration *config, QObject *parent, qreal weight);

    // Whether a file installed under this name is made executable: the
    // client's and the updater's programs and scripts and shared libraries.
    static bool isExecutableName(const QString &fileName);

public slots:
    void execute() override;
    void reset() override;

protected:
    void makeSubtasksAndStart();
    void subtasksDone() override;

private:
    // Where the finished file goes in the installation directory.
    QString destination() const;
    // Moves the installed file to the old copy's place as the first step.
    void addMoveAside(const QString &destination, const QString &oldCopy);
    void removePartialOutput();
    void keepInstalledPermissions(const QString &path);
    void applyPermissionRule(const QString &path);

    const ReplaceEntry m_Entry;
    RollbackDataList *const m_ParentRollback;
    RollbackDataList m_Rollback;
    Configuration *const m_Config;
    // Whether something was installed under the destination's name when this run started.
    bool m_hadInstalled = false;
    QFileDevice::Permissions m_installedPermissions;
};
