#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>

namespace wispen::test {

// A minimal HTTP/1.1 server on 127.0.0.1 for tests: records every request it receives and
// answers each with `status` and an empty body.
class LocalHttpServer : public QObject {
    Q_OBJECT

public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names lower-cased
        QByteArray body;
    };

    explicit LocalHttpServer(QObject* parent = nullptr);

    // "http://127.0.0.1:<port>"
    QString baseUrl() const;
    void setStatus(int status) { m_status = status; }
    const QList<Request>& requests() const { return m_requests; }

Q_SIGNALS:
    void requestReceived();

private:
    void onConnection();

    QTcpServer m_server;
    int m_status = 200;
    QList<Request> m_requests;
};

} // namespace wispen::test
