#pragma once

#include "shell/updateversions.h"

#include <QObject>
#include <functional>

// What the configuration asks when it needs the target version: one
// update_available per checkForUpdate(), empty when there is no answer. The
// configuration owns the check it makes; which check that is, is decided above
// it (the version server's client in the program).
class VersionCheck : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void checkForUpdate() = 0;

signals:
    void update_available(UpdateVersions versions);
};

// Makes a version check as a child of `parent`.
using VersionCheckFactory = std::function<VersionCheck *(QObject *parent)>;
