#include "overlay/ConversationModel.h"

#include "overlay/OverlayFormat.h"

namespace wispen {

ConversationModel::ConversationModel(Clock& clock, QObject* parent)
    : QAbstractListModel(parent)
    , m_clock(clock) {}

void ConversationModel::setHistory(const ConversationHistory& history) {
    if (history == m_turns) {
        return;
    }
    const int oldCount = count();
    // Turns are appended at the end and pruned from the front; anything else resets.
    qsizetype dropped = 0;
    while (dropped < m_turns.size() && !history.isEmpty() &&
           m_turns.at(dropped).id != history.first().id) {
        ++dropped;
    }
    const QList<ConversationTurn> kept = m_turns.mid(dropped);
    if (!kept.isEmpty() && history.mid(0, kept.size()) == kept) {
        if (dropped > 0) {
            beginRemoveRows({}, 0, int(dropped - 1));
            m_turns = kept;
            endRemoveRows();
        }
        if (history.size() > m_turns.size()) {
            beginInsertRows({}, int(m_turns.size()), int(history.size() - 1));
            m_turns = history;
            endInsertRows();
        }
    } else {
        beginResetModel();
        m_turns = history;
        endResetModel();
    }
    if (oldCount != count()) {
        Q_EMIT countChanged();
    }
}

void ConversationModel::refreshTimes() {
    if (!m_turns.isEmpty()) {
        Q_EMIT dataChanged(index(0), index(count() - 1), {RelativeTimeRole});
    }
}

int ConversationModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant ConversationModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_turns.size()) {
        return {};
    }
    const ConversationTurn& turn = m_turns.at(index.row());
    switch (role) {
    case UserTextRole:
    case Qt::DisplayRole:
        return turn.userText;
    case ResponseTextRole:
        return turn.responseText;
    case ScreenshotRole:
        return overlayformat::screenshotSource(turn.screenshotBase64);
    case RelativeTimeRole: {
        const auto age =
            std::chrono::duration_cast<std::chrono::seconds>(m_clock.now() - turn.timestamp);
        return overlayformat::relativeTime(std::max<qint64>(0, age.count()));
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> ConversationModel::roleNames() const {
    return {{UserTextRole, "userText"},
            {ResponseTextRole, "responseText"},
            {ScreenshotRole, "screenshot"},
            {RelativeTimeRole, "relativeTime"}};
}

} // namespace wispen
