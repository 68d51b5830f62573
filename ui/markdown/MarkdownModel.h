#pragma once

#include "markdown/MarkdownDocument.h"

#include <QAbstractListModel>
#include <QColor>
#include <QtQml/qqmlregistration.h>

namespace wispen {

// The blocks of a reply's Markdown for a view, one row per block and one role per block field.
// The reply streams in, so a new text keeps the rows that did not change: rows change in place,
// and only the rows that are new or gone are inserted or removed (the model is never reset).
class MarkdownModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString markdown READ markdown WRITE setMarkdown NOTIFY markdownChanged)
    // Colour of links in the rich text (an invalid colour leaves links to the text view).
    Q_PROPERTY(QColor linkColor READ linkColor WRITE setLinkColor NOTIFY linkColorChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum class BlockKind { Paragraph, Heading, CodeBlock, ListItem, Table, ThematicBreak };
    Q_ENUM(BlockKind)
    enum class ListMarker { NoMarker, Bullet, Ordered };
    Q_ENUM(ListMarker)
    enum class TaskState { NoTask, Unchecked, Checked };
    Q_ENUM(TaskState)

    enum Role {
        KindRole = Qt::UserRole + 1,
        RichTextRole,
        CodeRole,
        LanguageRole,
        HeadingLevelRole,
        QuoteDepthRole,
        ListDepthRole,
        MarkerRole,
        NumberRole,
        TaskRole,
        TableHeaderRole,     // QStringList of rich text
        TableRowsRole,       // list of QStringList of rich text
        TableAlignmentsRole, // list of Qt::Alignment, one per column
    };

    explicit MarkdownModel(QObject* parent = nullptr);

    QString markdown() const { return m_markdown; }
    void setMarkdown(const QString& markdown);
    QColor linkColor() const { return m_linkColor; }
    void setLinkColor(const QColor& color);
    int count() const { return static_cast<int>(m_blocks.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Opens a link of the reply in the desktop's handler, only when it is an http, https or
    // mailto link; anything else is refused. Returns whether it was handed on.
    Q_INVOKABLE bool openLink(const QString& url) const;

Q_SIGNALS:
    void markdownChanged();
    void linkColorChanged();
    void countChanged();

private:
    void reparse();
    void update(QList<MarkdownBlock> blocks);

    QString m_markdown;
    QColor m_linkColor;
    QList<MarkdownBlock> m_blocks;
};

} // namespace wispen
