/*
 * Asks the banner server over UDP which banner to show: run() resolves the server host,
 * onResolved() picks its first IPv4 address, and sendRequest() sends a two-byte request and arms a
 * reply timer. timerEvent() resends once when no answer arrives in time. onReadyRead() takes the
 * first readable datagram, stops listening and emits bannerFound() when the reply holds exactly
 * two comma-separated fields. A write failure or a socket error only stops the timer, so the
 * exchange ends without any signal.
 */
#include "session/banner.h"

#include "shell/assertion.h"
#include "shell/serverurls.h"

#include <QDebug>
#include <QTimerEvent>

Banner::Banner(QObject *parent) : QObject(parent), m_socket(new QUdpSocket(this)), m_retries(0)
{
    qDebug() << "Creating Banner";
    // Port 0 lets the system pick a free local port, which is also where replies arrive.
    m_socket->bind(quint16(0));
    connect(m_socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &Banner::onError);
}

void Banner::run()
{
    qDebug() << "Looking up banner server";
    const QString host = ServerUrls::bannerHost();
    // Qt answers a literal address with a reverse lookup; a staging or test
    // address needs no name service at all.
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        QHostInfo info;
        info.setAddresses({literal});
        // Queued, so onResolved() runs only after run() returns, just as it would after a real
        // lookup.
        QMetaObject::invokeMethod(
            this, [this, info] { onResolved(info); }, Qt::QueuedConnection);
        return;
    }
    QHostInfo::lookupHost(host, this, SLOT(onResolved(QHostInfo)));
}

void Banner::sendRequest()
{
    qDebug() << "Sending banner request to" << m_address;
    static const char request[2] = {0x01, 0x01};
    // A short or failed write stops the timer, so no resend follows.
    if (m_socket->writeDatagram(request, sizeof request, m_address, ServerPort) != sizeof request) {
        qDebug() << "Failed to write to banner server";
        m_timer.stop();
        return;
    }
    m_timer.start(ReplyTimeoutMs, this);
}

void Banner::timerEvent(QTimerEvent *event)
{
    qDebug() << "get banner from server timed out";
    if (event->timerId() == m_timer.timerId()) {
        // The post-increment allows one resend: the first timeout sees 0 and resends, the second
        // sees 1 and stops. The count is never reset, so later runs of the same object get no
        // resend.
        if (m_retries++ <= 0)
            sendRequest();
        else
            m_timer.stop();
    }
    QObject::timerEvent(event);
}

void Banner::onResolved(QHostInfo hostInfo)
{
    qDebug() << "Banner server lookup resolved, error =" << int(hostInfo.error());
    if (hostInfo.error() != QHostInfo::NoError || hostInfo.addresses().isEmpty())
        return;
    m_address.clear();
    for (const QHostAddress &address : hostInfo.addresses()) {
        // Only the first IPv4 address is used; with none, no request is sent and nothing is
        // emitted.
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_address = address;
            break;
        }
    }
    if (!m_address.isNull())
        sendRequest();
}

void Banner::onReadyRead()
{
    // Stopped before reading, so even an unreadable datagram ends the retries.
    m_timer.stop();
    VX_ASSERT(m_socket);
    char buffer[MaxReplySize];
    // readDatagram cuts a datagram longer than MaxReplySize to that size.
    const qint64 size = m_socket->readDatagram(buffer, sizeof buffer);
    if (size < 0) {
        qDebug() << "Received no data from banner server";
        return;
    }
    // One answer ends the exchange: a flood of further datagrams, from the
    // server or anybody else, must not start a banner download each.
    disconnect(m_socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
    const QString reply = QString::fromLatin1(buffer, int(size));
    qDebug() << "Reply from banner server:" << reply;
    const QStringList parts = reply.split(QLatin1Char(','));
    // For example "a.jpg,b" yields ("a.jpg", "b"), while a reply with no comma or with two commas
    // is only logged.
    if (parts.size() == 2)
        emit bannerFound(parts.at(0), parts.at(1));
    else
        qDebug() << "invalid response:" << reply;
}

void Banner::onError(QAbstractSocket::SocketError socketError)
{
    qDebug() << "banner had socketerror:" << socketError;
    m_timer.stop();
}
