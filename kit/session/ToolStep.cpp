#include "session/ToolStep.h"

#include "session/Graphemes.h"

#include <QStringList>

namespace wispen {

namespace {

constexpr qsizetype kMaxVerbLength = 40;
constexpr qsizetype kMaxLineLength = 50;

} // namespace

ToolCallText formatToolCall(const QString& name, const QMap<QString, QString>& args) {
    const QString tool = name.toLower();
    const auto arg = [&args](const char* key) { return args.value(QString::fromLatin1(key)); };
    if (tool == QLatin1String("bash")) {
        if (args.contains(QStringLiteral("command"))) {
            return {QStringLiteral("$"), shortenOneLine(arg("command"))};
        }
        return {QStringLiteral("Running command"), {}};
    }
    if (tool == QLatin1String("read")) {
        return {QStringLiteral("Read"), shortPath(arg("file_path"))};
    }
    if (tool == QLatin1String("write")) {
        return {QStringLiteral("Write"), shortPath(arg("file_path"))};
    }
    if (tool == QLatin1String("edit")) {
        return {QStringLiteral("Edit"), shortPath(arg("file_path"))};
    }
    if (tool == QLatin1String("grep")) {
        return {QStringLiteral("Grep"), arg("pattern")};
    }
    if (tool == QLatin1String("glob")) {
        return {QStringLiteral("Glob"), arg("pattern")};
    }
    if (tool == QLatin1String("web_search") || tool == QLatin1String("websearch")) {
        return {QStringLiteral("Search"), arg("query")};
    }
    if (tool == QLatin1String("web_fetch") || tool == QLatin1String("webfetch")) {
        return {QStringLiteral("Fetch"), shortPath(arg("url"))};
    }
    return {leftGraphemes(name, kMaxVerbLength), {}};
}

QString shortPath(const QString& path) {
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() > 2) {
        return pieces[pieces.size() - 2] + QLatin1Char('/') + pieces.last();
    }
    return path;
}

QString shortenOneLine(const QString& text) {
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString line = lines.isEmpty() ? text : lines.first();
    if (graphemeCount(line) > kMaxLineLength) {
        return leftGraphemes(line, kMaxLineLength - 3) + QStringLiteral("...");
    }
    return line;
}

} // namespace wispen
