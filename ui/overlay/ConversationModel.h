#pragma once

#include "async/Clock.h"
#include "session/ConversationTurn.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

namespace wispen {

// The earlier exchanges of the conversation, oldest first, as the overlay lists them above the
// current one. Screenshots come as data URLs an Image can show; times as "3 min ago".
class ConversationModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The overlay model provides it")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        UserTextRole = Qt::UserRole + 1,
        ResponseTextRole,
        ScreenshotRole,
        RelativeTimeRole,
    };

    explicit ConversationModel(Clock& clock, QObject* parent = nullptr);

    void setHistory(const ConversationHistory& history);
    int count() const { return int(m_turns.size()); }
    // Recomputes the relative times (the overlay calls it when it is shown).
    Q_INVOKABLE void refreshTimes();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    Clock& m_clock;
    ConversationHistory m_turns;
};

} // namespace wispen
