#include "context/portal/PortalScreenshot.h"

#include "async/Background.h"
#include "context/Logging.h"
#include "context/ScreenshotCapture.h"
#include "desktop/portal/PortalRequest.h"

#include <QFile>
#include <QUrl>

#include <functional>
#include <png.h>

namespace wispen::portal {

namespace {

// Decodes the portal's PNG into B,G,R,X pixels and encodes it as JPEG.
std::optional<QByteArray> pngFileToJpeg(const QString& path, QString* error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    const QByteArray file = QFile::encodeName(path);
    if (!png_image_begin_read_from_file(&image, file.constData())) {
        *error = QString::fromUtf8(image.message);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_BGRA;
    QByteArray pixels(qsizetype(PNG_IMAGE_SIZE(image)), Qt::Uninitialized);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        *error = QString::fromUtf8(image.message);
        png_image_free(&image);
        return std::nullopt;
    }
    const int width = int(image.width);
    const int height = int(image.height);
    png_image_free(&image);
    auto jpeg = ScreenshotCapture::encodeJpeg(pixels, width, height, width * 4, true);
    if (!jpeg) {
        *error = QStringLiteral("JPEG encoding failed");
    }
    return jpeg;
}

} // namespace

bool hasScreenshotPortal(QDBusConnection bus) {
    return bus.isConnected() &&
           interfaceVersion(bus, QStringLiteral("org.freedesktop.portal.Screenshot")) > 0;
}

QCoro::Task<std::optional<QByteArray>> captureScreen(QDBusConnection bus, bool interactive) {
    QVariantMap options;
    options.insert(QStringLiteral("interactive"), interactive);
    options.insert(QStringLiteral("modal"), false);
    QVariantList arguments;
    arguments << QString() << options;
    const auto answer = co_await request(bus,
                                         QStringLiteral("org.freedesktop.portal.Screenshot"),
                                         QStringLiteral("Screenshot"),
                                         arguments);
    if (!answer) {
        qCWarning(lcScreenshot, "Capture failed: %s", qPrintable(answer.error().message));
        co_return std::nullopt;
    }
    const QUrl uri(answer->value(QStringLiteral("uri")).toString());
    if (!uri.isLocalFile()) {
        qCWarning(lcScreenshot, "Capture failed: the portal returned no file");
        co_return std::nullopt;
    }
    // A named job, not a lambda inside the co_await: GCC 12 copies a temporary's captured
    // string there without taking a reference, and the string was freed twice.
    std::function<std::optional<QByteArray>()> convert =
        [path = uri.toLocalFile()]() -> std::optional<QByteArray> {
        QString error;
        auto jpeg = pngFileToJpeg(path, &error);
        // The file was made for this capture only.
        QFile::remove(path);
        if (!jpeg) {
            qCWarning(lcScreenshot, "Capture failed: %s", qPrintable(error));
        }
        return jpeg;
    };
    co_return co_await runInBackground(std::move(convert));
}

} // namespace wispen::portal
