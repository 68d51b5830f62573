#include "voice/ModelDownloader.h"

#include "async/Completion.h"
#include "config/BoundedFile.h"
#include "voice/Logging.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStorageInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <filesystem>
#include <memory>

namespace wispen {

namespace {

constexpr int kMaxRedirects = 10;
// A transfer that moves no byte for this long is given up (and resumed on the next attempt).
constexpr int kStallTimeoutMs = 60'000;
// Free space kept beyond what the download needs.
constexpr qint64 kSpaceMargin = 64ll * 1024 * 1024;
constexpr qint64 kUnknownTotalProgressStep = 1024ll * 1024;

// Owns the reply in flight. The network manager deletes its replies when it goes, which can be
// before a cancelled download resumes: the pointer notices.
class ReplyPtr {
public:
    ReplyPtr() = default;
    ~ReplyPtr() { reset(); }
    Q_DISABLE_COPY_MOVE(ReplyPtr)

    void reset(QNetworkReply* reply = nullptr) {
        if (m_reply) {
            m_reply->disconnect();
            m_reply->abort();
            m_reply->deleteLater();
        }
        m_reply = reply;
    }
    QNetworkReply* get() const { return m_reply.data(); }
    QNetworkReply* operator->() const { return m_reply.data(); }

private:
    QPointer<QNetworkReply> m_reply;
};

// What the partial file belongs to, kept beside it so a resume after a restart can tell whether
// the server still offers the same file.
struct PartInfo {
    QString url;
    QString sha256;
    qint64 size = -1;
};

QString metaPath(const QString& part) {
    return part + QStringLiteral(".json");
}

std::optional<PartInfo> readPartInfo(const QString& path) {
    const auto bytes = readBoundedFile(path, 64 * 1024);
    if (!bytes) {
        return std::nullopt;
    }
    const auto doc = QJsonDocument::fromJson(*bytes);
    if (!doc.isObject()) {
        return std::nullopt;
    }
    const auto object = doc.object();
    return PartInfo{object.value(QStringLiteral("url")).toString(),
                    object.value(QStringLiteral("sha256")).toString(),
                    object.value(QStringLiteral("size")).toInteger(-1)};
}

bool writePartInfo(const QString& path, const PartInfo& info) {
    QJsonObject object{{QStringLiteral("url"), info.url},
                       {QStringLiteral("sha256"), info.sha256},
                       {QStringLiteral("size"), info.size}};
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(QJsonDocument(object).toJson(QJsonDocument::Indented));
    return file.commit();
}

void discardPart(const QString& part) {
    QFile::remove(part);
    QFile::remove(metaPath(part));
}

// A SHA-256 in the form the Hub puts in X-Linked-Etag ("\"<64 hex>\"", perhaps weak), or empty.
QString sha256FromEtag(const QByteArray& etag) {
    QString value = QString::fromLatin1(etag).trimmed();
    if (value.startsWith(QLatin1String("W/"))) {
        value = value.mid(2);
    }
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
        value.endsWith(QLatin1Char('"'))) {
        value = value.mid(1, value.size() - 2);
    }
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return hex.match(value).hasMatch() ? value.toLower() : QString();
}

qint64 headerInteger(const QNetworkReply* reply, const char* name) {
    bool ok = false;
    const qint64 value = reply->rawHeader(name).trimmed().toLongLong(&ok);
    return ok && value >= 0 ? value : -1;
}

struct ContentRange {
    qint64 first = -1;
    qint64 total = -1;
};

// "bytes 100-199/1000" (the total may be "*").
ContentRange parseContentRange(const QByteArray& header) {
    static const QRegularExpression pattern(QStringLiteral("^bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)$"));
    const auto match = pattern.match(QString::fromLatin1(header).trimmed());
    if (!match.hasMatch()) {
        return {};
    }
    ContentRange range;
    range.first = match.captured(1).toLongLong();
    if (match.captured(3) != QLatin1String("*")) {
        range.total = match.captured(3).toLongLong();
    }
    return range;
}

QString describeSize(qint64 bytes) {
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// Resumes when the reply has news: headers, data, its end, or a cancel.
QCoro::Task<> waitForActivity(QNetworkReply* reply, const CancellationToken& token) {
    if (reply->isFinished() || reply->bytesAvailable() > 0 || token.isCancelled()) {
        co_return;
    }
    auto wake = Completion<bool>::create();
    const auto resolve = [wake] { wake->resolve(true); };
    const QMetaObject::Connection connections[] = {
        QObject::connect(reply, &QNetworkReply::readyRead, resolve),
        QObject::connect(reply, &QNetworkReply::finished, resolve),
        QObject::connect(reply, &QNetworkReply::metaDataChanged, resolve),
    };
    auto registration = token.onCancel(resolve);
    co_await wake->wait();
    for (const auto& connection : connections) {
        QObject::disconnect(connection);
    }
}

int statusOf(const QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QCoro::Task<> waitForHeaders(QNetworkReply* reply, const CancellationToken& token) {
    // The token first: once it is cancelled the reply may be gone.
    while (!token.isCancelled() && !reply->isFinished() && statusOf(reply) == 0) {
        co_await waitForActivity(reply, token);
    }
}

struct HashOutcome {
    QString sha256;
    QString error;
};

HashOutcome hashFile(const QString& path, std::shared_ptr<std::atomic_bool> stop) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {{}, file.errorString()};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(4 * 1024 * 1024, Qt::Uninitialized);
    while (!file.atEnd()) {
        if (stop->load()) {
            return {{}, QStringLiteral("cancelled")};
        }
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0) {
            return {{}, file.errorString()};
        }
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    return {QString::fromLatin1(hash.result().toHex()), {}};
}

Error cancelled() {
    return Error{QStringLiteral("The download was cancelled.")};
}

} // namespace

ModelDownloader::ModelDownloader(QObject* parent)
    : QObject(parent) {}

QString ModelDownloader::partialPath(const QString& target) {
    return target + QStringLiteral(".part");
}

std::optional<ModelDownloader::Partial> ModelDownloader::partialDownload(const QString& target) {
    const QString part = partialPath(target);
    const auto info = readPartInfo(metaPath(part));
    if (!info || !QFileInfo::exists(part)) {
        return std::nullopt;
    }
    return Partial{QFileInfo(part).size(), info->size};
}

QCoro::Task<std::optional<Error>>
ModelDownloader::download(QUrl url, QString target, Options options, CancellationToken token) {
    const QString part = partialPath(target);
    const QString meta = metaPath(part);
    const QString name = QFileInfo(target).fileName();
    const QString directory = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(directory)) {
        co_return Error{QStringLiteral("Could not create the folder %1.").arg(directory)};
    }

    QString expectedSha;
    qint64 expectedSize = -1;
    bool complete = false;
    // A second round runs only when the partial file turned out to belong to something else.
    for (int round = 0; round < 2 && !complete; ++round) {
        qint64 offset = 0;
        const auto known = readPartInfo(meta);
        if (QFileInfo::exists(part)) {
            if (known && known->url == url.toString()) {
                offset = QFileInfo(part).size();
            } else {
                discardPart(part);
            }
        }

        // Follow redirects by hand: the Hub states the file's size and hash on its redirect.
        QUrl current = url;
        ReplyPtr reply;
        CancelRegistration abortOnCancel;
        qint64 linkedSize = -1;
        QString linkedSha;
        int status = 0;
        for (int hop = 0;; ++hop) {
            QNetworkRequest request(current);
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::ManualRedirectPolicy);
            request.setTransferTimeout(kStallTimeoutMs);
            request.setHeader(QNetworkRequest::UserAgentHeader,
                              QByteArrayLiteral("wispen/" WISPEN_VERSION));
            // Byte offsets must refer to the file itself, not to a compressed stream.
            request.setRawHeader("Accept-Encoding", "identity");
            if (offset > 0) {
                request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
            }
            abortOnCancel.reset();
            reply.reset(m_network.get(request));
            abortOnCancel = token.onCancel([r = QPointer<QNetworkReply>(reply.get())] {
                if (r) {
                    r->abort();
                }
            });
            co_await waitForHeaders(reply.get(), token);
            if (token.isCancelled()) {
                co_return cancelled();
            }
            status = statusOf(reply.get());
            if (const qint64 size = headerInteger(reply.get(), "X-Linked-Size"); size >= 0) {
                linkedSize = size;
            }
            if (const auto sha = sha256FromEtag(reply->rawHeader("X-Linked-Etag"));
                !sha.isEmpty()) {
                linkedSha = sha;
            }
            const bool redirect =
                status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
            if (!redirect) {
                break;
            }
            const QUrl location = QUrl::fromEncoded(reply->rawHeader("Location").trimmed());
            const QUrl next = current.resolved(location);
            if (location.isEmpty() || hop >= kMaxRedirects ||
                (next.scheme() != QLatin1String("https") &&
                 next.scheme() != QLatin1String("http")) ||
                (current.scheme() == QLatin1String("https") &&
                 next.scheme() != QLatin1String("https"))) {
                co_return Error{QStringLiteral("Could not download %1: bad redirect from %2.")
                                    .arg(name, current.host())};
            }
            current = next;
        }

        if (status == 0) {
            co_return Error{
                QStringLiteral("Could not download %1: %2").arg(name, reply->errorString())};
        }
        const QString reason =
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();

        qint64 size = linkedSize;
        QString sha = linkedSha;
        if (sha.isEmpty()) {
            sha = sha256FromEtag(reply->rawHeader("ETag"));
        }
        // A server that states no checksum is checked against the published one.
        const bool publishedChecksum = sha.isEmpty() && !options.expectedSha256.isEmpty();
        if (publishedChecksum) {
            sha = options.expectedSha256.toLower();
        }
        if (status == 416 && offset > 0) {
            // Nothing left to send: the part is whole if its size is the file's.
            const qint64 total = parseContentRange(reply->rawHeader("Content-Range")).total;
            const qint64 whole =
                size >= 0 ? size : (total >= 0 ? total : (known ? known->size : -1));
            if (whole == offset) {
                expectedSize = whole;
                expectedSha = !sha.isEmpty() ? sha : (known ? known->sha256 : QString());
                complete = true;
                break;
            }
            discardPart(part);
            continue;
        }
        if (status == 206) {
            const auto range = parseContentRange(reply->rawHeader("Content-Range"));
            if (range.first != offset) {
                discardPart(part);
                continue;
            }
            if (size < 0) {
                size = range.total;
            }
        } else if (status == 200) {
            offset = 0; // the server sends the whole file
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (size < 0 && length.isValid()) {
                size = length.toLongLong();
            }
        } else {
            co_return Error{QStringLiteral("Could not download %1: the server answered %2 %3.")
                                .arg(name)
                                .arg(status)
                                .arg(reason)
                                .trimmed()};
        }
        if (publishedChecksum && options.expectedBytes >= 0) {
            if (size >= 0 && size != options.expectedBytes) {
                discardPart(part);
                co_return Error{QStringLiteral("Could not download %1: the server offers %2 bytes "
                                               "without a checksum, not the published file of %3 "
                                               "bytes.")
                                    .arg(name)
                                    .arg(size)
                                    .arg(options.expectedBytes)};
            }
            size = options.expectedBytes;
        }

        // A part written from another version of the file cannot be continued.
        if (offset > 0 && known &&
            ((!known->sha256.isEmpty() && !sha.isEmpty() && known->sha256 != sha) ||
             (known->size >= 0 && size >= 0 && known->size != size))) {
            qCInfo(lcParakeet, "The server offers a different %s; starting over", qPrintable(name));
            discardPart(part);
            continue;
        }

        const qint64 remaining = (size >= 0 ? size : options.assumedBytes) - offset;
        const qint64 needed = std::max<qint64>(remaining, 0) + options.reserveBytes;
        const qint64 available = QStorageInfo(directory).bytesAvailable();
        if (available >= 0 && available < needed + kSpaceMargin) {
            co_return Error{
                QStringLiteral("Not enough disk space for %1: %2 needed, %3 free in %4.")
                    .arg(name,
                         describeSize(needed + kSpaceMargin),
                         describeSize(available),
                         directory)};
        }

        if (!writePartInfo(meta, {url.toString(), sha, size})) {
            co_return Error{QStringLiteral("Could not write to %1.").arg(directory)};
        }
        QFile file(part);
        if (!file.open(offset > 0 ? QIODevice::Append
                                  : (QIODevice::WriteOnly | QIODevice::Truncate))) {
            co_return Error{QStringLiteral("Could not write %1: %2").arg(part, file.errorString())};
        }
        if (offset > 0) {
            qCInfo(
                lcParakeet, "Resuming the download of %s at byte %lld", qPrintable(name), offset);
        }

        qint64 received = offset;
        qint64 lastReported = -1;
        const auto report = [&](bool force) {
            const qint64 step =
                size > 0 ? std::max<qint64>(size / 1000, 1) : kUnknownTotalProgressStep;
            if (force || lastReported < 0 || received / step != lastReported / step) {
                lastReported = received;
                Q_EMIT progressed(received, size);
            }
        };
        report(true);
        while (true) {
            if (reply->bytesAvailable() > 0) {
                const QByteArray data = reply->readAll();
                if (file.write(data) != data.size()) {
                    co_return Error{
                        QStringLiteral("Could not write %1: %2").arg(part, file.errorString())};
                }
                received += data.size();
                report(false);
                continue;
            }
            if (reply->isFinished()) {
                break;
            }
            co_await waitForActivity(reply.get(), token);
            if (token.isCancelled()) {
                file.close();
                co_return cancelled();
            }
        }
        if (!file.flush()) {
            co_return Error{QStringLiteral("Could not write %1: %2").arg(part, file.errorString())};
        }
        file.close();
        report(true);

        if (reply->error() != QNetworkReply::NoError) {
            co_return Error{
                QStringLiteral("Could not download %1: %2").arg(name, reply->errorString())};
        }
        if (size >= 0 && received != size) {
            if (received > size) {
                discardPart(part);
            }
            co_return Error{QStringLiteral("Could not download %1: got %2 of %3 bytes.")
                                .arg(name)
                                .arg(received)
                                .arg(size)};
        }
        expectedSize = size;
        expectedSha = sha;
        complete = true;
    }
    if (!complete) {
        co_return Error{
            QStringLiteral("Could not download %1: the server keeps changing it.").arg(name)};
    }

    if (expectedSize >= 0 && QFileInfo(part).size() != expectedSize) {
        discardPart(part);
        co_return Error{QStringLiteral("Could not download %1: its size is wrong.").arg(name)};
    }
    if (!expectedSha.isEmpty()) {
        Q_EMIT verifying();
        auto stop = std::make_shared<std::atomic_bool>(false);
        auto stopOnCancel = token.onCancel([stop] { stop->store(true); });
        // Named, not temporaries: GCC 12 destroys temporaries of a co_await expression twice.
        const auto hashJob = [part, stop] { return hashFile(part, stop); };
        QFuture<HashOutcome> hashing = QtConcurrent::run(hashJob);
        const HashOutcome hashed = co_await qCoro(hashing).waitForFinished();
        if (token.isCancelled()) {
            co_return cancelled();
        }
        if (!hashed.error.isEmpty()) {
            co_return Error{QStringLiteral("Could not read %1: %2").arg(part, hashed.error)};
        }
        if (hashed.sha256 != expectedSha) {
            discardPart(part);
            co_return Error{
                QStringLiteral("The download of %1 is damaged (SHA-256 %2, expected %3); it was "
                               "deleted.")
                    .arg(name, hashed.sha256, expectedSha)};
        }
    }

    std::error_code ec;
    std::filesystem::rename(part.toStdString(), target.toStdString(), ec);
    if (ec) {
        co_return Error{QStringLiteral("Could not move %1 into place: %2")
                            .arg(name, QString::fromStdString(ec.message()))};
    }
    QFile::remove(meta);
    co_return std::nullopt;
}

} // namespace wispen
