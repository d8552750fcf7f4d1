/*
 * Names the product ini from the configured product type, and checks that relative paths stay
 * inside their directory.
 */
#include "pipeline/productini.h"

#include "shell/configuration.h"

#include <QStringList>
#include <algorithm>

QString productIniName(bool clientUpdate)
{
    return (clientUpdate ? QStringLiteral("vx3_") : QString()) +
           Configuration::typeForProduct(clientUpdate ? QStringLiteral("client") : QStringLiteral("update")) +
           QStringLiteral(".ini");
}

bool isInsidePath(const QString &relativePath)
{
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    // "a//b" has an empty component and "a/../b" has "..", so both are rejected.
    return std::none_of(parts.begin(), parts.end(),
                        [](const QString &part) { return part.isEmpty() || part == QLatin1String(".."); });
}
