#pragma once

#include "tasks/composedtaskspecification.h"

#include <QByteArray>

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// The first stage of every run: makes sure the product ini and its signature
// are in the temporary directory, fetching and unpacking what is missing, and
// that the signature is valid. Nothing later reads the ini unless this finished.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    IniDownloadTaskSpecification(QNetworkAccessManager *manager, Configuration *config, QObject *parent,
                                 qreal weight);

    // Verification key (PKCS #1 RSAPublicKey DER); the built-in key unless set.
    void setPublicKey(const QByteArray &der) { m_publicKey = der; }

public slots:
    void execute() override;
    void reset() override;

protected:
    void makeSubtasksAndStart();
    void subtasksDone() override;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *check);

private:
    void removeLocalCopies();

    QNetworkAccessManager *m_Manager;
    Configuration *m_Config;
    QByteArray m_publicKey;
    // Files left by an earlier try were checked rather than fetched.
    bool m_checkedLocalCopies = false;
    // They failed their check: fetch everything once more.
    bool m_fetchAgain = false;
};
