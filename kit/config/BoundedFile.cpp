#include "config/BoundedFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wispen {

namespace {

Error failure(FileReadError code, QString message) {
    return Error{std::move(message), int(code)};
}

QString kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return QStringLiteral("a named pipe");
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return QStringLiteral("a device");
    }
    if (S_ISDIR(mode)) {
        return QStringLiteral("a folder");
    }
    if (S_ISSOCK(mode)) {
        return QStringLiteral("a socket");
    }
    return QStringLiteral("not a regular file");
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes the descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

Result<QByteArray> readBoundedFile(const QString& path, qint64 maxBytes) {
    // Non-blocking: opening a named pipe for reading would otherwise wait for a writer.
    const Descriptor fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return failure(FileReadError::NotFound, QStringLiteral("%1 does not exist").arg(path));
        }
        return failure(FileReadError::Unreadable,
                       QStringLiteral("cannot read %1: %2").arg(path, systemError(error)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return failure(FileReadError::Unreadable,
                       QStringLiteral("cannot read %1: %2").arg(path, systemError(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        return failure(
            FileReadError::NotRegular,
            QStringLiteral("%1 is %2, not a regular file").arg(path, kindOf(st.st_mode)));
    }
    const auto tooLarge = [&] {
        return failure(FileReadError::TooLarge,
                       QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(maxBytes));
    };
    if (st.st_size > maxBytes) {
        return tooLarge();
    }
    // One byte more than allowed tells a file that grew since fstat() from one that did not.
    // Files of the proc file system state no size: the buffer grows as they are read.
    const qint64 limit = maxBytes + 1;
    QByteArray bytes(qsizetype(std::min<qint64>(limit, std::max<qint64>(st.st_size + 1, 4096))),
                     Qt::Uninitialized);
    qsizetype total = 0;
    while (true) {
        if (total == bytes.size()) {
            if (total >= limit) {
                break;
            }
            bytes.resize(qsizetype(std::min<qint64>(limit, 2 * qint64(total))));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure(FileReadError::Unreadable,
                           QStringLiteral("cannot read %1: %2").arg(path, systemError(errno)));
        }
        if (n == 0) {
            break;
        }
        total += n;
    }
    if (total > maxBytes) {
        return tooLarge();
    }
    bytes.truncate(total);
    return bytes;
}

Result<QString> keepFileAside(const QString& path) {
    const QString stem =
        path + QStringLiteral(".bad-") +
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    for (int attempt = 1; attempt < 100; ++attempt) {
        const QString candidate =
            attempt == 1 ? stem : stem + QLatin1Char('-') + QString::number(attempt);
        const QFileInfo existing(candidate);
        if (existing.exists() || existing.isSymLink()) {
            continue;
        }
        if (::rename(QFile::encodeName(path).constData(),
                     QFile::encodeName(candidate).constData()) != 0) {
            return Error{QStringLiteral("cannot rename %1 to %2: %3")
                             .arg(path, candidate, QString::fromLocal8Bit(std::strerror(errno)))};
        }
        return candidate;
    }
    return Error{QStringLiteral("too many files named %1*").arg(stem)};
}

} // namespace wispen
