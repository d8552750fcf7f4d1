#pragma once

#include "testhttpserver.h"

#include <QByteArray>
#include <QString>

// An HTTP server on 127.0.0.1 in front of another one on 127.0.0.1 (nginx): it passes
// every GET on and answers with what came back, except for one path, whose answer it
// spoils with a network fault a web server cannot make. It runs on the test's thread,
// which must run its event loop while clients talk to it.
//
//   FaultProxy proxy(nginx.port());
//   QVERIFY(proxy.listen());
//   proxy.setFault("/2/files/big.bin._lzma2_", FaultProxy::Fault::ByteASecond);
//   // ... point the client at proxy.url("") ...
class FaultProxy
{
public:
    enum class Fault
    {
        None,
        DropMidFile,   // the connection is closed after half the announced body
        ResetMidFile,  // the connection is reset after half the announced body
        ByteASecond,   // the body comes one byte a second
        Status500,     // 500 Internal Server Error
        RedirectLoop,  // 302 to the same address
        BeyondLength,  // more bytes than the Content-Length header announces
        Oversized,     // the body, then junk, with no length announced
        NoAnswer,      // the request is read and never answered
        SilentMidFile, // half the body, then the connection stays open and silent
    };

    explicit FaultProxy(quint16 upstreamPort);

    bool listen() { return m_server.listen(); }
    // http://127.0.0.1:<port><path>
    QString url(const QString &path) const { return m_server.url(path).toString(); }

    // Spoils the answers for one request path; Fault::None passes everything on again.
    void setFault(const QByteArray &path, Fault fault);
    // Requests for path that reached the proxy.
    int requestCount(const QByteArray &path) const { return m_server.requestCount(path); }

private:
    TestHttpServer::Response forward(const TestHttpServer::Request &request) const;
    TestHttpServer::Response spoiled(const TestHttpServer::Request &request) const;

    const quint16 m_upstreamPort;
    TestHttpServer m_server;
    QByteArray m_faultPath;
    Fault m_fault = Fault::None;
};
