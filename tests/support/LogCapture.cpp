#include "LogCapture.h"

#include <QLoggingCategory>

namespace wispen::test {
namespace {

std::vector<LogCapture::Entry> s_entries;
QtMessageHandler s_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    s_entries.push_back(
        {QString::fromLatin1(context.category ? context.category : "default"), type, message});
    if (s_previous) {
        s_previous(type, context, message);
    }
}

} // namespace

LogCapture::LogCapture() {
    s_entries.clear();
    s_previous = qInstallMessageHandler(capture);
}

LogCapture::~LogCapture() {
    qInstallMessageHandler(s_previous);
    s_previous = nullptr;
}

const std::vector<LogCapture::Entry>& LogCapture::entries() const {
    return s_entries;
}

QStringList LogCapture::messages(const QString& category) const {
    QStringList out;
    for (const auto& entry : s_entries) {
        if (entry.category == category) {
            out.append(entry.message);
        }
    }
    return out;
}

void LogCapture::clear() {
    s_entries.clear();
}

} // namespace wispen::test
