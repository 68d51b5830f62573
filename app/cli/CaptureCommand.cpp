#include "cli/Commands.h"
#include "context/BrowserURLCapture.h"
#include "context/FrontWindowInfo.h"
#include "context/Permissions.h"
#include "context/ScreenshotCapture.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QSaveFile>
#include <QTextStream>

namespace wispen::cli {

namespace {

QCoro::Task<int> capture(bool full, QString path) {
    QTextStream out(stdout);
    QTextStream err(stderr);

    out << "Screen capture: " << toString(Permissions::screenCaptureStatus())
        << ", keyboard access: " << toString(Permissions::accessibilityStatus()) << Qt::endl;
    if (const auto window = FrontWindowInfo::current()) {
        out << "Front window: 0x" << QString::number(window->windowNumber, 16) << " pid "
            << window->ownerPID << " at " << window->bounds.x() << "," << window->bounds.y() << " "
            << window->bounds.width() << "x" << window->bounds.height() << Qt::endl;
    } else {
        out << "Front window: none" << Qt::endl;
    }

    QElapsedTimer timer;
    timer.start();
    const auto jpeg = co_await ScreenshotCapture::capture(!full);
    const qint64 captureMs = timer.elapsed();
    int code = Ok;
    if (!jpeg) {
        // Where the desktop asks the user (the portal), a refusal leaves capture undetermined.
        if (Permissions::screenCaptureStatus() != PermissionStatus::Granted) {
            err << "wispen capture: Screen capture is not allowed yet. Allow it when your desktop "
                   "asks, then try again.\n";
        } else {
            err << "wispen capture: no screenshot (see the log above)\n";
        }
        code = Failure;
    } else {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(*jpeg) != jpeg->size() ||
            !file.commit()) {
            err << "wispen capture: cannot write " << path << ": " << file.errorString() << "\n";
            co_return Input;
        }
        out << "Screenshot (" << (full ? "full screen" : "active window") << "): " << path << ", "
            << jpeg->size() << " bytes, " << captureMs << " ms" << Qt::endl;
    }

    timer.restart();
    const auto url = co_await BrowserURLCapture::captureCurrentURL();
    out << "Browser URL: " << (url ? *url : QStringLiteral("none")) << " (" << timer.elapsed()
        << " ms)" << Qt::endl;
    co_return code;
}

} // namespace

int runCapture(const QStringList& arguments) {
    bool full = false;
    QString path = QStringLiteral("wispen-screenshot.jpg");
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--full")) {
            full = true;
        } else if ((arguments[i] == QLatin1String("-o") ||
                    arguments[i] == QLatin1String("--output")) &&
                   i + 1 < arguments.size()) {
            path = arguments[++i];
        } else {
            QTextStream(stderr) << "usage: wispen capture [--full] [-o FILE]\n"
                                << "Writes a screenshot of the active window (or with --full the "
                                   "screen) and prints the front window and the browser URL.\n";
            return Usage;
        }
    }
    return QCoro::waitFor(capture(full, path));
}

} // namespace wispen::cli
