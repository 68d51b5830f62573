#pragma once

#include "async/Cancellation.h"
#include "async/Result.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>

#include <optional>

namespace wispen {

// Fetches one large file over HTTP(S) into a local path.
//
// The bytes go into "<target>.part" (with "<target>.part.json" naming the source and what the
// server said about it), so an interrupted download – a lost connection, a cancel, a restart of
// the program – continues from where it stopped with an HTTP Range request. The target appears
// only once the file is complete: its size and SHA-256 are checked where the server states them
// (the Hugging Face Hub sends X-Linked-Size and X-Linked-Etag with the redirect of an LFS file,
// plain servers Content-Length), else against the published values the caller knows, and a file
// that fails the check is deleted, not resumed.
class ModelDownloader : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Free space wanted beyond the download itself (for what is made from the file).
        qint64 reserveBytes = 0;
        // Used for the disk-space check when the server does not state the size.
        qint64 assumedBytes = 0;
        // The published file's SHA-256 (hex) and size, checked when the server states no
        // checksum. A server that states another size and no checksum offers another file,
        // which is refused. Empty and -1: nothing known.
        QString expectedSha256;
        qint64 expectedBytes = -1;
    };

    explicit ModelDownloader(QObject* parent = nullptr);
    Q_DISABLE_COPY_MOVE(ModelDownloader)

    // Downloads `url` to `target`; nothing on success, else what went wrong. Cancelling `token`
    // stops the transfer and keeps the partial file for the next attempt.
    QCoro::Task<std::optional<Error>>
    download(QUrl url, QString target, Options options, CancellationToken token);

    static QString partialPath(const QString& target);

    // An unfinished download of `target` left on disk: bytes so far and the total (-1 unknown).
    struct Partial {
        qint64 bytes = 0;
        qint64 total = -1;
    };
    static std::optional<Partial> partialDownload(const QString& target);

Q_SIGNALS:
    // Bytes on disk so far (including a resumed part) and the total, -1 while unknown.
    void progressed(qint64 received, qint64 total);
    // All bytes are in; the SHA-256 check runs.
    void verifying();

private:
    QNetworkAccessManager m_network;
};

} // namespace wispen
