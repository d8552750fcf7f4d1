#include "shell/certificateauthorities.h"

#include <QDebug>
#include <QSslCertificate>
#include <QSslConfiguration>

void CertificateAuthorities::addFromEnvironment()
{
    const QString path = qEnvironmentVariable("SSL_CERT_FILE");
    if (path.isEmpty())
        return;
    const QList<QSslCertificate> added = QSslCertificate::fromPath(path, QSsl::Pem);
    if (added.isEmpty()) {
        qDebug() << "No certificate in SSL_CERT_FILE" << path;
        return;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // A list of its own ends Qt's loading of the system's authorities on demand, so they
    // go into the list too.
    config.setCaCertificates(config.caCertificates() + QSslConfiguration::systemCaCertificates() + added);
    QSslConfiguration::setDefaultConfiguration(config);
    qDebug() << "Trusting" << added.size() << "certificates of SSL_CERT_FILE" << path;
}
