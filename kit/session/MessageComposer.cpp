#include "session/MessageComposer.h"

namespace wispen {

namespace {
const QString kHeaderStart = QStringLiteral("[[TRANSCRIPT");
const QString kHeaderEnd = QStringLiteral("]]");
} // namespace

QString transcriptHeader(const MessageContext& context) {
    QString header = kHeaderStart;
    if (context.browserURL) {
        // The URL goes in verbatim; the agent reads the header, no parser does.
        header += QStringLiteral(" url=\"") + *context.browserURL + QLatin1Char('"');
    }
    if (context.screenshotBase64) {
        header += context.screenshotActiveWindow
                      ? QStringLiteral(" screenshot=activeWindow")
                      : QStringLiteral(" screenshot=fullScreen activeWindowBorder=blue");
    }
    return header + kHeaderEnd;
}

QString buildMessage(const QString& transcript, const MessageContext& context) {
    return transcriptHeader(context) + QLatin1Char('\n') + transcript;
}

QString echoMessage(const QString& transcript, const std::optional<QString>& browserURL) {
    if (browserURL) {
        return transcript + QLatin1Char('\n') + *browserURL;
    }
    return transcript;
}

QString stripTranscriptHeader(const QString& text) {
    if (!text.startsWith(kHeaderStart)) {
        return text;
    }
    const qsizetype end = text.indexOf(kHeaderEnd);
    if (end < 0) {
        return text;
    }
    QString rest = text.mid(end + kHeaderEnd.size());
    if (rest.startsWith(QLatin1Char('\n'))) {
        rest.remove(0, 1);
    }
    return rest.trimmed().isEmpty() ? text : rest;
}

} // namespace wispen
