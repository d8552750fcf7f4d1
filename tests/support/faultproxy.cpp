#include "faultproxy.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {

using Response = TestHttpServer::Response;

// This limit applies to the connect and to each wait for more upstream bytes.
constexpr int kUpstreamTimeoutMs = 30000;

} // namespace

FaultProxy::FaultProxy(quint16 upstreamPort) : m_upstreamPort(upstreamPort)
{
    m_server.setFallbackHandler([this](const TestHttpServer::Request &request) {
        return request.path == m_faultPath ? spoiled(request) : forward(request);
    });
}

void FaultProxy::setFault(const QByteArray &path, Fault fault)
{
    // With Fault::None the path is cleared, so requests are forwarded, and a match would also only
    // forward, since spoiled leaves the answer untouched for None.
    m_faultPath = fault == Fault::None ? QByteArray() : path;
    m_fault = fault;
}

// The upstream server runs in a process of its own, so a blocking exchange with it
// cannot hold up its answer; HTTP/1.0 makes it close the connection after the body.
Response FaultProxy::forward(const TestHttpServer::Request &request) const
{
    QTcpSocket upstream;
    upstream.connectToHost(QHostAddress::LocalHost, m_upstreamPort);
    if (!upstream.waitForConnected(kUpstreamTimeoutMs))
        return Response::withStatus(502, "upstream unreachable");
    // The query string is put back onto the path for the upstream request line.
    const QByteArray target = request.query.isEmpty() ? request.path : request.path + '?' + request.query;
    upstream.write(request.method + ' ' + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    // Reading stops when the upstream server closes the connection or stays silent for the
    // timeout; the last readAll picks up bytes that arrived with the close.
    while (upstream.state() == QAbstractSocket::ConnectedState &&
           upstream.waitForReadyRead(kUpstreamTimeoutMs))
        answer += upstream.readAll();
    answer += upstream.readAll();

    const int headerEnd = answer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return Response::withStatus(502, "no answer upstream");
    // For a status line such as "HTTP/1.0 200 OK", the second space-separated field "200" becomes
    // the status; a malformed line gives 0.
    const QList<QByteArray> lines = answer.left(headerEnd).split('\n');
    Response response =
        Response::withStatus(lines.value(0).split(' ').value(1).toInt(), answer.mid(headerEnd + 4));
    // Header lines still end in '\r' after the split on '\n', and trimmed() removes it; lines
    // without a colon are skipped.
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        const QByteArray name = lines[i].left(colon).trimmed();
        // The proxy sends its own length and closes every connection.
        if (colon > 0 && name.compare("Content-Length", Qt::CaseInsensitive) != 0 &&
            name.compare("Connection", Qt::CaseInsensitive) != 0)
            response.headers.append({name, lines[i].mid(colon + 1).trimmed()});
    }
    return response;
}

Response FaultProxy::spoiled(const TestHttpServer::Request &request) const
{
    Response response = forward(request);
    // For a 1000-byte body, the drop, reset or silence comes after byte 500.
    const qint64 half = response.body.size() / 2;
    switch (m_fault) {
    case Fault::None:
        break;
    case Fault::DropMidFile:
        response.fault = Response::Fault::CloseAfter;
        response.faultOffset = half;
        break;
    case Fault::ResetMidFile:
        response.fault = Response::Fault::ResetAfter;
        response.faultOffset = half;
        break;
    case Fault::ByteASecond:
        response.chunkSize = 1;
        response.chunkIntervalMs = 1000;
        break;
    case Fault::Status500:
        return Response::withStatus(500, "internal error");
    case Fault::RedirectLoop:
        // The redirect points back at the proxy's own URL for the same path, so following it asks
        // for the same path again.
        return Response::redirect(302, m_server.url(QString::fromUtf8(request.path)));
    case Fault::BeyondLength:
        response.sendContentLength = false;
        // The header keeps the original size while 64 KiB of 'x' follow the real body.
        response.headers.append({"Content-Length", QByteArray::number(response.body.size())});
        response.body += QByteArray(64 * 1024, 'x');
        break;
    case Fault::Oversized:
        response.sendContentLength = false;
        // With no length sent, the client only sees the extra 256 KiB of junk as part of the body.
        response.body += QByteArray(256 * 1024, 'x');
        break;
    case Fault::NoAnswer:
        response.fault = Response::Fault::Stall;
        break;
    case Fault::SilentMidFile:
        response.fault = Response::Fault::StallAfter;
        response.faultOffset = half;
        break;
    }
    return response;
}
