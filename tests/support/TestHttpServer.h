#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <optional>

namespace wispen::test {

// A small HTTP/1.1 file server on 127.0.0.1 for download tests: serves byte ranges (206,
// Content-Range, 416), redirects with extra headers the way the Hugging Face Hub does, logs every
// request, and can break or hold a transfer part-way.
class TestHttpServer : public QObject {
    Q_OBJECT

public:
    struct File {
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
    };
    struct Request {
        QByteArray method;
        QByteArray path;
        QByteArray range; // the Range header, empty when none
    };

    TestHttpServer();

    QUrl url(const QString& path = {}) const;

    void serve(const QByteArray& path, File file);
    // A 302 from `path` to `target` (a path on this server), with `headers` on the redirect.
    void redirect(const QByteArray& path,
                  const QByteArray& target,
                  QList<std::pair<QByteArray, QByteArray>> headers = {});
    // Ignore Range headers and always send the whole file with 200.
    void setRangesSupported(bool supported) { m_ranges = supported; }

    // The next body response sends only `bytes` of its body, then closes the connection.
    void cutNextResponseAfter(qint64 bytes) { m_cutAfter = bytes; }
    // The next body response sends `bytes` of its body and waits for release().
    void holdNextResponseAfter(qint64 bytes) { m_holdAfter = bytes; }
    void release();
    bool isHolding() const { return !m_held.isNull(); }

    const QList<Request>& requests() const { return m_requests; }

private:
    void onConnection();
    void onReadable(QTcpSocket* socket);
    void respond(QTcpSocket* socket, const Request& request);

    QTcpServer m_server;
    QHash<QByteArray, File> m_files;
    QHash<QByteArray, std::pair<QByteArray, QList<std::pair<QByteArray, QByteArray>>>> m_redirects;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<Request> m_requests;
    bool m_ranges = true;
    std::optional<qint64> m_cutAfter;
    std::optional<qint64> m_holdAfter;
    QPointer<QTcpSocket> m_held;
    QByteArray m_heldRest;
};

} // namespace wispen::test
