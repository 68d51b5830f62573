#include "overlay/ToolStepsModel.h"

namespace wispen {

ToolStepsModel::ToolStepsModel(int limit, QObject* parent)
    : QAbstractListModel(parent)
    , m_limit(limit) {}

void ToolStepsModel::setSteps(const QList<ToolStep>& steps) {
    const auto lastRows = [this](const QList<ToolStep>& all) {
        return all.mid(std::max<qsizetype>(0, all.size() - m_limit));
    };
    const QList<ToolStep> rows = lastRows(steps);
    const int oldCount = int(m_rows.size());
    const qsizetype added = steps.size() - m_total;
    const bool appended =
        added > 0 && m_total <= steps.size() && lastRows(steps.mid(0, m_total)) == m_rows;
    if (appended) {
        // Insert the new lines at the end, then let the oldest ones go.
        const qsizetype fresh = std::min<qsizetype>(added, m_limit);
        beginInsertRows({}, int(m_rows.size()), int(m_rows.size() + fresh - 1));
        m_rows += rows.mid(rows.size() - fresh);
        endInsertRows();
        if (m_rows.size() > m_limit) {
            beginRemoveRows({}, 0, int(m_rows.size() - m_limit - 1));
            m_rows.remove(0, m_rows.size() - m_limit);
            endRemoveRows();
        }
        if (m_rows.size() > 1) {
            Q_EMIT dataChanged(index(0), index(int(m_rows.size() - 2)), {IsLastRole});
        }
    } else if (rows != m_rows) {
        beginResetModel();
        m_rows = rows;
        endResetModel();
    }
    if (oldCount != m_rows.size()) {
        Q_EMIT countChanged();
    }
    if (m_total != steps.size()) {
        m_total = int(steps.size());
        Q_EMIT totalChanged();
    }
}

int ToolStepsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ToolStepsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) {
        return {};
    }
    const ToolStep& step = m_rows.at(index.row());
    switch (role) {
    case VerbRole:
        return step.verb;
    case DetailRole:
        return step.detail;
    case IsErrorRole:
        return step.isError;
    case IsLastRole:
        return index.row() == m_rows.size() - 1;
    case LabelRole:
    case Qt::DisplayRole: {
        QString label = step.isError ? QStringLiteral("⚠ ") + step.verb : step.verb;
        if (!step.detail.isEmpty()) {
            label += QLatin1Char(' ') + step.detail;
        }
        return label;
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> ToolStepsModel::roleNames() const {
    return {{VerbRole, "verb"},
            {DetailRole, "detail"},
            {IsErrorRole, "isError"},
            {IsLastRole, "isLast"},
            {LabelRole, "label"}};
}

} // namespace wispen
