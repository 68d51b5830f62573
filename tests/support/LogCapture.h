#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

namespace wispen::test {

// Records every log message while it lives (and still passes it to the previous handler).
// One at a time; main thread.
class LogCapture {
public:
    struct Entry {
        QString category;
        QtMsgType type;
        QString message;
    };

    LogCapture();
    ~LogCapture();
    Q_DISABLE_COPY_MOVE(LogCapture)

    const std::vector<Entry>& entries() const;
    // Messages of one category (e.g. "wispen.config"), in order.
    QStringList messages(const QString& category) const;
    void clear();
};

} // namespace wispen::test
