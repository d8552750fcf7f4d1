#pragma once

#include <QString>

// Name of the product ini in the temporary directory: the client's
// ("vx3_client_linux_amd64.ini") or the updater's ("update_linux_amd64.ini").
QString productIniName(bool clientUpdate);
