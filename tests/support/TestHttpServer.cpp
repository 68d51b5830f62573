#include "TestHttpServer.h"

#include <QRegularExpression>

namespace wispen::test {

TestHttpServer::TestHttpServer() {
    connect(&m_server, &QTcpServer::newConnection, this, &TestHttpServer::onConnection);
    m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl TestHttpServer::url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void TestHttpServer::serve(const QByteArray& path, File file) {
    m_files.insert(path, std::move(file));
}

void TestHttpServer::redirect(const QByteArray& path,
                              const QByteArray& target,
                              QList<std::pair<QByteArray, QByteArray>> headers) {
    m_redirects.insert(path, {target, std::move(headers)});
}

void TestHttpServer::release() {
    if (m_held) {
        m_held->write(m_heldRest);
        m_held->disconnectFromHost();
    }
    m_held.clear();
    m_heldRest.clear();
}

void TestHttpServer::onConnection() {
    while (auto* socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void TestHttpServer::onReadable(QTcpSocket* socket) {
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        return;
    }
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    buffer.remove(0, end + 4);
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    Request request{first.value(0), first.value(1), {}};
    for (const auto& line : lines.mid(1)) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "range") {
            request.range = line.mid(colon + 1).trimmed();
        }
    }
    m_requests.append(request);
    respond(socket, request);
}

void TestHttpServer::respond(QTcpSocket* socket, const Request& request) {
    QByteArray head;
    QByteArray body;
    const auto headers = [&](const QList<std::pair<QByteArray, QByteArray>>& extra) {
        for (const auto& [name, value] : extra) {
            head += name + ": " + value + "\r\n";
        }
    };
    if (auto redirect = m_redirects.constFind(request.path); redirect != m_redirects.cend()) {
        head = "HTTP/1.1 302 Found\r\nLocation: " + redirect->first + "\r\n";
        headers(redirect->second);
        head += "Content-Length: 0\r\nConnection: close\r\n\r\n";
        socket->write(head);
        socket->disconnectFromHost();
        return;
    }
    const auto file = m_files.constFind(request.path);
    if (file == m_files.cend()) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
                      "not found");
        socket->disconnectFromHost();
        return;
    }
    const qint64 size = file->body.size();
    static const QRegularExpression rangePattern(QStringLiteral("^bytes=(\\d+)-$"));
    const auto match = rangePattern.match(QString::fromLatin1(request.range));
    if (m_ranges && match.hasMatch()) {
        const qint64 from = match.captured(1).toLongLong();
        if (from >= size) {
            head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                   QByteArray::number(size) + "\r\n";
            headers(file->headers);
            head += "Content-Length: 0\r\nConnection: close\r\n\r\n";
            socket->write(head);
            socket->disconnectFromHost();
            return;
        }
        body = file->body.mid(from);
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + QByteArray::number(from) +
               "-" + QByteArray::number(size - 1) + "/" + QByteArray::number(size) + "\r\n";
    } else {
        body = file->body;
        head = "HTTP/1.1 200 OK\r\n";
    }
    headers(file->headers);
    head += "Accept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head);
    if (m_cutAfter) {
        socket->write(body.left(*m_cutAfter));
        m_cutAfter.reset();
        socket->disconnectFromHost();
        return;
    }
    if (m_holdAfter) {
        socket->write(body.left(*m_holdAfter));
        m_held = socket;
        m_heldRest = body.mid(*m_holdAfter);
        m_holdAfter.reset();
        return;
    }
    socket->write(body);
    socket->disconnectFromHost();
}

} // namespace wispen::test
