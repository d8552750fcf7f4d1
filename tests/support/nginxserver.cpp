/*
 * Runs nginx as a foreground child process for tests. start() checks the binary and the work
 * directory, then startOnce() picks a free loopback port, writes a configuration into the work
 * directory, launches nginx and polls answers() until nginx replies over TCP. A failed attempt
 * leaves its reason in m_error, and the whole attempt is repeated with a new port up to
 * kStartAttempts times. requests() reads back the access log that the custom log format writes,
 * leaving out the probe requests from answers(). The destructor calls stop().
 */
#include "nginxserver.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <unistd.h>

namespace {

const QString kNginx = QStringLiteral("/usr/sbin/nginx");
// A port found free may be taken by someone else before nginx binds it.
constexpr int kStartAttempts = 5;
// Bounds both the wait for the process to start and the polling loop for its first answer.
constexpr int kAnswerWaitMs = 10000;
constexpr int kStopWaitMs = 10000;
// The path of the request that asks whether nginx is up; left out of requests().
const QString kProbePath = QStringLiteral("/.nginxserver-probe");

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Returns an empty string when the file cannot be opened, such as a log nginx never created, so
// error messages just lose that part.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

NginxServer::NginxServer(const QString &root, const QString &workDir)
    : m_root(QDir(root).absolutePath()), m_workDir(QDir(workDir).absolutePath())
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

NginxServer::~NginxServer()
{
    stop();
}

bool NginxServer::start()
{
    if (!QFileInfo::exists(kNginx)) {
        m_error = kNginx + " is missing; scripts/setup-deps installs it";
        return false;
    }
    // Creating temp below the work directory creates the work directory too, and the temporary
    // paths in the configuration point inside it.
    if (!QDir().mkpath(m_workDir + "/temp")) {
        m_error = "cannot create " + m_workDir;
        return false;
    }
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
        if (startOnce())
            return true;
    return false;
}

bool NginxServer::startOnce()
{
    // Each attempt takes a new port, so a port taken between freePort() and nginx's bind costs
    // only one attempt.
    m_port = freePort();
    if (m_port == 0 || !writeConfig()) {
        m_error = "cannot prepare nginx in " + m_workDir;
        return false;
    }
    // Removing the log of a previous attempt keeps older messages out of this attempt's error
    // text.
    QFile::remove(m_workDir + "/error.log");
    // One process (no master and workers): its pid is all there is to stop.
    m_process.start(kNginx,
                    {"-p", m_workDir + "/", "-c", m_workDir + "/nginx.conf", "-e", m_workDir + "/error.log"});
    if (!m_process.waitForStarted(kAnswerWaitMs)) {
        m_error = m_process.errorString();
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    // Each turn spends up to 200 ms connecting, plus up to a second reading, and 50 ms waiting for
    // an exit. A nginx that fails to bind or to parse its configuration is therefore caught by
    // waitForFinished inside this loop rather than at the time-out.
    while (waited.elapsed() < kAnswerWaitMs) {
        if (answers())
            return true;
        if (m_process.waitForFinished(50)) {
            // The merged process output and the error log usually name the reason, e.g. a port
            // already in use.
            m_error = QString::fromUtf8(m_process.readAll()) + readText(m_workDir + "/error.log");
            return false;
        }
    }
    m_error = "nginx did not answer within the time-out\n" + readText(m_workDir + "/error.log");
    // A process that is running but silent is stopped before the next attempt starts another one.
    stop();
    return false;
}

bool NginxServer::writeConfig() const
{
    const QString work = m_workDir + "/";
    QString config;
    // As root nginx would switch to an unprivileged user that cannot read the
    // test's private directories.
    if (::geteuid() == 0)
        config += "user root root;\n";
    // %1 is the work directory with a trailing slash, so "%1nginx.pid" becomes e.g.
    // "/tmp/x/nginx/nginx.pid". %3 adds " ssl" to the listen line and %5 adds the certificate
    // lines, both only when setCertificate() gave a certificate. The access log format writes
    // lines like "GET /a.bin 200", the shape requests() returns.
    config += QString("daemon off;\n"
                      "master_process off;\n"
                      "pid %1nginx.pid;\n"
                      "error_log %1error.log warn;\n"
                      "events { worker_connections 64; }\n"
                      "http {\n"
                      "  default_type application/octet-stream;\n"
                      "  log_format requests '$request_method $request_uri $status';\n"
                      "  access_log %1access.log requests;\n"
                      "  client_body_temp_path %1temp/body;\n"
                      "  proxy_temp_path %1temp/proxy;\n"
                      "  fastcgi_temp_path %1temp/fastcgi;\n"
                      "  uwsgi_temp_path %1temp/uwsgi;\n"
                      "  scgi_temp_path %1temp/scgi;\n"
                      "  server {\n"
                      "    listen 127.0.0.1:%2%3;\n"
                      "    root %4;\n"
                      "%5"
                      "  }\n"
                      "}\n")
                  .arg(work)
                  .arg(m_port)
                  .arg(m_certificate.isEmpty() ? "" : " ssl", m_root,
                       m_certificate.isEmpty() ? QString()
                                               : QString("    ssl_certificate %1;\n"
                                                         "    ssl_certificate_key %2;\n")
                                                     .arg(m_certificate, m_key));
    QFile file(work + "nginx.conf");
    // Succeeds only when the file opens and the write returns config.size() bytes.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(config.toUtf8()) == config.size();
}

bool NginxServer::answers() const
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    if (!socket.waitForConnected(200))
        return false;
    // Answered with 400 on an https:// port, which shows it is up just as well.
    socket.write("HEAD " + kProbePath.toUtf8() + " HTTP/1.0\r\n\r\n");
    // Any reply starting with "HTTP/" counts, whatever its status.
    return socket.waitForReadyRead(1000) && socket.readAll().startsWith("HTTP/");
}

void NginxServer::stop()
{
    // Returns at once when nginx was never started or has already stopped, so stop() may run more
    // than once, including from the destructor.
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Asks nginx to terminate first; kill is the fallback when it has not exited within
    // kStopWaitMs.
    m_process.terminate();
    if (!m_process.waitForFinished(kStopWaitMs)) {
        m_process.kill();
        m_process.waitForFinished(kStopWaitMs);
    }
}

void NginxServer::setCertificate(const QString &certificate, const QString &key)
{
    m_certificate = certificate;
    m_key = key;
}

// The scheme follows whether a certificate was set; the port is 0 before start().
QString NginxServer::url(const QString &path) const
{
    return QString("%1://127.0.0.1:%2%3")
        .arg(m_certificate.isEmpty() ? "http" : "https")
        .arg(m_port)
        .arg(path);
}

QStringList NginxServer::requests() const
{
    QStringList lines;
    // The second space-separated field is the request URI, so "HEAD /.nginxserver-probe 404" from
    // answers() is dropped and "GET /7/a.bin 200" is kept. An absent log gives an empty list.
    for (const QString &line : readText(m_workDir + "/access.log").split('\n', Qt::SkipEmptyParts))
        if (line.section(' ', 1, 1) != kProbePath)
            lines << line;
    return lines;
}

QString NginxServer::errorText() const
{
    return m_error;
}
