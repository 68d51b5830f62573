#pragma once

#include "session/ToolStep.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

namespace wispen {

// The agent's last few progress lines for the overlay: at most `limit` of them, the newest last.
// Appending a step inserts it and drops the oldest row, so the view animates only what changed.
class ToolStepsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The overlay model provides it")
    Q_PROPERTY(int count READ rowCountProperty NOTIFY countChanged)
    Q_PROPERTY(int total READ total NOTIFY totalChanged)

public:
    enum Role { VerbRole = Qt::UserRole + 1, DetailRole, IsErrorRole, IsLastRole, LabelRole };

    explicit ToolStepsModel(int limit = 3, QObject* parent = nullptr);

    void setSteps(const QList<ToolStep>& steps);
    // Every step so far, including those no longer listed.
    int total() const { return m_total; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();
    void totalChanged();

private:
    int rowCountProperty() const { return int(m_rows.size()); }

    int m_limit;
    int m_total = 0;
    QList<ToolStep> m_rows;
};

} // namespace wispen
