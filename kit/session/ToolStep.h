#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>

namespace wispen {

// One progress line of an agent run: "$ git status", "Read docs/notes.txt", …
struct ToolStep {
    QString verb;
    QString detail; // may be empty
    bool isError = false;

    bool operator==(const ToolStep&) const = default;
};

struct ToolCallText {
    QString verb;
    QString detail;

    bool operator==(const ToolCallText&) const = default;
};

// The verb and detail that stand for a tool call of `name` with `args`.
ToolCallText formatToolCall(const QString& name, const QMap<QString, QString>& args);

// The last two pieces of a slash-separated path ("docs/notes.txt"); short paths unchanged.
QString shortPath(const QString& path);

// The first non-empty line, cut to 50 characters with "..." at the end when longer.
QString shortenOneLine(const QString& text);

} // namespace wispen

Q_DECLARE_METATYPE(wispen::ToolStep)
