/*
 * Serves HTTP/1.1 on loopback for tests from the owning thread's event loop. onNewConnection()
 * gives each socket a receive buffer, and onReadyRead() gathers bytes until a full request is in.
 * It records the request and passes respond() the answer from the path's handler, from the
 * fallback, or a 404. respond() writes the head, sendBodyPiece() sends the body at once or in
 * timed pieces, and finish() closes, resets or keeps the connection according to the fault.
 * Erasing a socket's buffer once its request is complete makes later bytes on that connection be
 * ignored.
 */
#include "testhttpserver.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <sys/socket.h>

namespace {

// Statuses not listed get the generic phrase, e.g. "HTTP/1.1 418 Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Makes the next close of the socket an abortive one (RST), as a crashed server would.
void setResetOnClose(QTcpSocket *socket)
{
    // Linger on with a zero time-out makes close discard unsent data and send a reset instead of
    // the normal shutdown.
    const struct linger lingerOption = {1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
}

} // namespace

QByteArray TestHttpServer::Request::header(const QByteArray &name) const
{
    // Returns the first match when a name appears more than once.
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

TestHttpServer::Response TestHttpServer::Response::ok(const QByteArray &body)
{
    Response r;
    r.body = body;
    return r;
}

TestHttpServer::Response TestHttpServer::Response::withStatus(int code, const QByteArray &body)
{
    Response r;
    r.status = code;
    r.body = body;
    return r;
}

TestHttpServer::Response TestHttpServer::Response::redirect(int code, const QUrl &location)
{
    Response r;
    r.status = code;
    r.headers.append({"Location", location.toEncoded()});
    return r;
}

TestHttpServer::TestHttpServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
}

TestHttpServer::~TestHttpServer() = default;

bool TestHttpServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

quint16 TestHttpServer::port() const
{
    return m_server.serverPort();
}

QUrl TestHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void TestHttpServer::setResponse(const QByteArray &path, const Response &response)
{
    // The response is copied into the handler, so changing the caller's Response afterwards does
    // not change what this path answers.
    m_handlers.insert(path, [response](const Request &) { return response; });
}

void TestHttpServer::setHandler(const QByteArray &path, const Handler &handler)
{
    // Replaces any handler or response set for the same path before.
    m_handlers.insert(path, handler);
}

void TestHttpServer::removeHandler(const QByteArray &path)
{
    m_handlers.remove(path);
}

int TestHttpServer::requestCount(const QByteArray &path) const
{
    int n = 0;
    // Counts only complete requests, matched on the path without the query, so "/a?x=1" counts for
    // "/a".
    for (const auto &r : m_requests) {
        if (r.path == path)
            ++n;
    }
    return n;
}

void TestHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // Parenting to the server deletes any socket still open when the server goes away.
        socket->setParent(this);
        m_buffers.insert(socket, QByteArray());
        m_connections.insert(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Dropping the buffer here also covers a client that disconnects before sending a full
        // request.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            m_connections.remove(socket);
            socket->deleteLater();
        });
    }
}

void TestHttpServer::onReadyRead(QTcpSocket *socket)
{
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end()) {
        // One request per connection; anything after it is ignored.
        socket->readAll();
        return;
    }
    it->append(socket->readAll());
    const QByteArray &buffer = *it;
    // Bytes build up across readyRead signals until the blank line that ends the head has arrived.
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;

    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    // From "GET /a?x=1 HTTP/1.1" the method is "GET", the path "/a" and the query "x=1"; a missing
    // part comes out empty.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    const int q = target.indexOf('?');
    request.path = q < 0 ? target : target.left(q);
    request.query = q < 0 ? QByteArray() : target.mid(q + 1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // Lines with no colon, or starting with one, are skipped, and trimmed() removes the '\r'
        // at the end of each line.
        if (colon > 0)
            request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    const qint64 bodyLength = request.header("Content-Length").toLongLong();
    // A missing or unparseable Content-Length counts as 0, so a head alone is a complete request.
    // With the head's blank line found at index 100 and Content-Length 10, the request is complete
    // at 114 buffered bytes.
    if (buffer.size() - (headerEnd + 4) < bodyLength)
        return; // wait for the rest of the body
    request.body = buffer.mid(headerEnd + 4, int(bodyLength));
    // Erasing the buffer marks the connection as answered.
    m_buffers.erase(it);

    m_requests.append(request);
    emit requestReceived(request);
    const auto handler = m_handlers.constFind(request.path);
    if (handler != m_handlers.constEnd())
        respond(socket, (*handler)(request));
    else
        respond(socket, m_fallback ? m_fallback(request) : Response::withStatus(404, "not found"));
}

void TestHttpServer::respond(QTcpSocket *socket, const Response &response)
{
    // Writes nothing and leaves the socket open until the client or the server closes it.
    if (response.fault == Response::Fault::Stall)
        return;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      (response.reason.isEmpty() ? reasonPhrase(response.status) : response.reason) + "\r\n";
    for (const auto &h : response.headers)
        head += h.first + ": " + h.second + "\r\n";
    if (response.sendContentLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);

    // With a fault, only the first faultOffset body bytes go out, clamped to the body, while
    // Content-Length still announces the whole body. A 1000-byte body with faultOffset 300 sends
    // 300 bytes after "Content-Length: 1000".
    qint64 end = response.body.size();
    if (response.fault != Response::Fault::None)
        end = qBound<qint64>(0, response.faultOffset, end);
    sendBodyPiece(socket, response, 0, end);
}

void TestHttpServer::sendBodyPiece(QTcpSocket *socket, const Response &response, qint64 offset, qint64 end)
{
    // With chunkSize 0 the whole remainder goes in one write, and an empty body finishes at once.
    const qint64 piece =
        response.chunkSize > 0 ? qMin<qint64>(response.chunkSize, end - offset) : end - offset;
    socket->write(response.body.constData() + offset, piece);
    offset += piece;
    if (offset >= end) {
        finish(socket, response);
        return;
    }
    // The guard skips a scheduled piece when the socket was deleted meanwhile, e.g. after the
    // client disconnected. The timer holds its own copy of the response, so it outlives the
    // caller's.
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(response.chunkIntervalMs, this, [this, guard, response, offset, end] {
        if (guard)
            sendBodyPiece(guard, response, offset, end);
    });
}

void TestHttpServer::finish(QTcpSocket *socket, const Response &response)
{
    switch (response.fault) {
    case Response::Fault::StallAfter:
    case Response::Fault::Stall:
        // Flushing pushes out the bytes written so far while the connection stays open.
        socket->flush();
        return;
    case Response::Fault::ResetAfter:
        setResetOnClose(socket);
        break;
    case Response::Fault::None:
    case Response::Fault::CloseAfter:
        break;
    }
    // Closes gracefully once buffered data is written, or with a reset when the linger option was
    // set.
    socket->disconnectFromHost();
}
