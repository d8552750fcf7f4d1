#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// nginx serving one directory on 127.0.0.1 at a free port, for tests that run real
// processes against a real web server. Its configuration, pid file, temporary
// files and logs live in a directory of the test's own, so it runs as any user;
// it runs in the foreground as a child of the test and is stopped by its pid.
//
//   NginxServer nginx(servedDir, workDir);
//   QVERIFY2(nginx.start(), qPrintable(nginx.errorText()));
//   nginx.url("/3/files/readme.txt._lzma2_");
//   nginx.requests(); // "GET /3/files/readme.txt._lzma2_ 200", one per request
//
// Faults are made on the served directory itself: a removed file answers 404, an
// overwritten one its new bytes.
class NginxServer
{
public:
    NginxServer(const QString &root, const QString &workDir);
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // Serves https:// with this certificate and key (PEM files) instead of http://; set
    // before start().
    void setCertificate(const QString &certificate, const QString &key);

    // Starts nginx and waits until it answers; false with errorText() saying why.
    bool start();
    void stop();

    quint16 port() const { return m_port; }
    // http://127.0.0.1:<port><path>, https:// with a certificate
    QString url(const QString &path) const;
    // "METHOD PATH STATUS" of every request answered so far, in order.
    QStringList requests() const;
    // What nginx wrote to its error log and its standard error.
    QString errorText() const;

private:
    bool startOnce();
    bool writeConfig() const;
    bool answers() const;

    const QString m_root;
    const QString m_workDir;
    QProcess m_process;
    quint16 m_port = 0;
    QString m_certificate;
    QString m_key;
    QString m_error;
};
