#include "pipeline/productini.h"

#include "shell/configuration.h"

QString productIniName(bool clientUpdate)
{
    return (clientUpdate ? QStringLiteral("vx3_") : QString()) +
           Configuration::typeForProduct(clientUpdate ? QStringLiteral("client") : QStringLiteral("update")) +
           QStringLiteral(".ini");
}
