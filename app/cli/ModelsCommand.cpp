#include "cli/Commands.h"
#include "voice/ModelDownloader.h"
#include "voice/ParakeetModelFiles.h"
#include "voice/ParakeetModelManager.h"
#include "voice/ParakeetNativeRuntime.h"

#include <QCoro/QCoroTask>
#include <QFileInfo>
#include <QLocale>
#include <QTextStream>

#include <unistd.h>

namespace wispen::cli {

namespace {

using Stage = ParakeetModelManager::Stage;

QString describeSize(qint64 bytes) {
    return QLocale::c().formattedDataSize(bytes, 2, QLocale::DataSizeSIFormat);
}

int printStatus() {
    const auto location = parakeetfiles::Location::standard();
    const QFileInfo archive(location.archivePath());
    const QFileInfo model(location.modelPath());
    const auto partial = ModelDownloader::partialDownload(location.archivePath());

    QString state;
    if (model.exists()) {
        state = QStringLiteral("installed");
    } else if (archive.exists()) {
        state = QStringLiteral("downloaded, not converted yet");
    } else if (partial) {
        state = partial->total > 0
                    ? QStringLiteral("partly downloaded: %1 of %2 (%3 %)")
                          .arg(describeSize(partial->bytes), describeSize(partial->total))
                          .arg(partial->bytes * 100 / partial->total)
                    : QStringLiteral("partly downloaded: %1").arg(describeSize(partial->bytes));
    } else {
        state = QStringLiteral("not downloaded");
    }

    QTextStream out(stdout);
    out << "Model:     Parakeet TDT 0.6B v3\n"
        << "State:     " << state << "\n"
        << "Location:  " << location.directory << "\n"
        << "Source:    " << location.url.toString() << "\n";
    qint64 total = 0;
    for (const QFileInfo& file : {archive, model}) {
        if (file.exists()) {
            out << "File:      " << file.fileName() << " (" << describeSize(file.size()) << ")\n";
            total += file.size();
        }
    }
    if (partial && !archive.exists()) {
        total += partial->bytes;
    }
    out << "Size:      " << describeSize(total) << "\n";
    return Ok;
}

QString stageName(Stage stage) {
    switch (stage) {
    case Stage::Downloading:
        return QStringLiteral("Downloading");
    case Stage::Verifying:
        return QStringLiteral("Verifying");
    case Stage::Converting:
        return QStringLiteral("Converting");
    case Stage::Loading:
        return QStringLiteral("Loading");
    case Stage::Warming:
        return QStringLiteral("Warming up");
    case Stage::Idle:
        break;
    }
    return {};
}

// One line per stage; on a terminal it is redrawn in place as a bar.
class ProgressPrinter {
public:
    explicit ProgressPrinter(const ParakeetModelManager& manager)
        : m_manager(manager)
        , m_interactive(::isatty(STDERR_FILENO) == 1) {}

    void update() {
        const Stage stage = m_manager.stage();
        const qint64 done = m_manager.bytesReceived();
        const qint64 total = m_manager.bytesTotal();
        const int percent = total > 0 ? static_cast<int>(done * 100 / total) : -1;
        if (stage != m_stage) {
            finishLine();
            m_stage = stage;
            m_percent = -2;
        }
        // A stage without a known total shows its name once (warming up) or waits for one.
        const bool nameOnly = percent < 0 && (stage == Stage::Warming || stage == Stage::Verifying);
        if (stage == Stage::Idle || percent == m_percent || (percent < 0 && !nameOnly)) {
            return;
        }
        if (!m_interactive && percent >= 0 && percent % 10 != 0 && m_percent != -2) {
            return;
        }
        m_percent = percent;
        QString line = stageName(stage).leftJustified(12);
        if (percent >= 0) {
            constexpr int kWidth = 30;
            const int filled = percent * kWidth / 100;
            line += QStringLiteral("[%1%2] %3 %")
                        .arg(QString(filled, QLatin1Char('#')),
                             QString(kWidth - filled, QLatin1Char(' ')))
                        .arg(percent, 3);
        }
        if (stage == Stage::Downloading && done > 0) {
            line += QStringLiteral("  %1").arg(describeSize(done));
            if (total > 0) {
                line += QStringLiteral(" of %1").arg(describeSize(total));
            }
        }
        QTextStream err(stderr);
        if (m_interactive) {
            err << "\r\033[K" << line;
            m_open = true;
        } else {
            err << line << "\n";
        }
        err.flush();
    }

    void finishLine() {
        if (m_open) {
            QTextStream(stderr) << "\n";
            m_open = false;
        }
    }

private:
    const ParakeetModelManager& m_manager;
    const bool m_interactive;
    Stage m_stage = Stage::Idle;
    int m_percent = -2;
    bool m_open = false;
};

int download() {
    ParakeetModelManager manager(std::make_shared<ParakeetNativeRuntime>());
    ProgressPrinter printer(manager);
    QObject::connect(&manager, &ParakeetModelManager::stageChanged, [&] { printer.update(); });
    QObject::connect(&manager, &ParakeetModelManager::progressChanged, [&] { printer.update(); });
    QCoro::waitFor(manager.load());
    printer.finishLine();
    if (!manager.isReady()) {
        QTextStream(stderr) << "wispen models download: " << manager.state().message << "\n";
        return Failure;
    }
    QTextStream(stdout) << "Parakeet model ready: " << manager.location().modelPath() << "\n";
    return Ok;
}

} // namespace

// `wispen models` shows what is on disk; `wispen models download` fetches, converts and loads
// the model as the app does at start-up.
int runModels(const QStringList& arguments) {
    if (arguments.isEmpty()) {
        return printStatus();
    }
    if (arguments == QStringList{QStringLiteral("download")}) {
        return download();
    }
    QTextStream(stderr) << "Usage: wispen models [download]\n";
    return Usage;
}

} // namespace wispen::cli
