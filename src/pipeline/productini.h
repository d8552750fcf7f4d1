#pragma once

#include <QString>

// Name of the product ini in the temporary directory: the client's
// ("vx3_client_linux_amd64.ini") or the updater's ("update_linux_amd64.ini").
QString productIniName(bool clientUpdate);

// True for a path that names something inside the directory it is relative to:
// not absolute, and no component empty or "..". The product ini is signed, but a
// publishing mistake must still not reach outside the installation.
bool isInsidePath(const QString &relativePath);
