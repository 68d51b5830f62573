#include "MarkdownModel.h"

#include "markdown/LinkPolicy.h"
#include "markdown/Logging.h"

#include <QDesktopServices>

#include <algorithm>

namespace wispen {

namespace {

QVariant alignments(const QList<MarkdownAlignment>& columns) {
    QVariantList list;
    list.reserve(columns.size());
    for (const MarkdownAlignment alignment : columns) {
        switch (alignment) {
        case MarkdownAlignment::Center:
            list.append(int(Qt::AlignHCenter));
            break;
        case MarkdownAlignment::Right:
            list.append(int(Qt::AlignRight));
            break;
        case MarkdownAlignment::None:
        case MarkdownAlignment::Left:
            list.append(int(Qt::AlignLeft));
            break;
        }
    }
    return list;
}

QVariant rows(const QList<QStringList>& rows) {
    QVariantList list;
    list.reserve(rows.size());
    for (const QStringList& row : rows) {
        list.append(row);
    }
    return list;
}

QVariant roleValue(const MarkdownBlock& block, int role) {
    switch (role) {
    case MarkdownModel::KindRole:
        return QVariant::fromValue(static_cast<MarkdownModel::BlockKind>(block.kind));
    case MarkdownModel::RichTextRole:
        return block.richText;
    case MarkdownModel::CodeRole:
        return block.code;
    case MarkdownModel::LanguageRole:
        return block.language;
    case MarkdownModel::HeadingLevelRole:
        return block.headingLevel;
    case MarkdownModel::QuoteDepthRole:
        return block.quoteDepth;
    case MarkdownModel::ListDepthRole:
        return block.listDepth;
    case MarkdownModel::MarkerRole:
        return QVariant::fromValue(static_cast<MarkdownModel::ListMarker>(block.marker));
    case MarkdownModel::NumberRole:
        return block.number;
    case MarkdownModel::TaskRole:
        return QVariant::fromValue(static_cast<MarkdownModel::TaskState>(block.task));
    case MarkdownModel::TableHeaderRole:
        return block.table.header;
    case MarkdownModel::TableRowsRole:
        return rows(block.table.rows);
    case MarkdownModel::TableAlignmentsRole:
        return alignments(block.table.alignments);
    default:
        return {};
    }
}

// The roles whose values differ between two blocks.
QList<int> changedRoles(const MarkdownBlock& before, const MarkdownBlock& after) {
    QList<int> roles;
    const auto check = [&](int role, bool changed) {
        if (changed) {
            roles.append(role);
        }
    };
    check(MarkdownModel::KindRole, before.kind != after.kind);
    check(MarkdownModel::RichTextRole, before.richText != after.richText);
    check(MarkdownModel::CodeRole, before.code != after.code);
    check(MarkdownModel::LanguageRole, before.language != after.language);
    check(MarkdownModel::HeadingLevelRole, before.headingLevel != after.headingLevel);
    check(MarkdownModel::QuoteDepthRole, before.quoteDepth != after.quoteDepth);
    check(MarkdownModel::ListDepthRole, before.listDepth != after.listDepth);
    check(MarkdownModel::MarkerRole, before.marker != after.marker);
    check(MarkdownModel::NumberRole, before.number != after.number);
    check(MarkdownModel::TaskRole, before.task != after.task);
    check(MarkdownModel::TableHeaderRole, before.table.header != after.table.header);
    check(MarkdownModel::TableRowsRole, before.table.rows != after.table.rows);
    check(MarkdownModel::TableAlignmentsRole, before.table.alignments != after.table.alignments);
    return roles;
}

} // namespace

// The view's enums mirror the document's, value for value.
static_assert(int(MarkdownModel::BlockKind::ThematicBreak) ==
              int(MarkdownBlockKind::ThematicBreak));
static_assert(int(MarkdownModel::ListMarker::Ordered) == int(MarkdownListMarker::Ordered));
static_assert(int(MarkdownModel::TaskState::Checked) == int(MarkdownTask::Checked));

MarkdownModel::MarkdownModel(QObject* parent)
    : QAbstractListModel(parent) {}

void MarkdownModel::setMarkdown(const QString& markdown) {
    if (markdown == m_markdown) {
        return;
    }
    m_markdown = markdown;
    reparse();
    Q_EMIT markdownChanged();
}

void MarkdownModel::setLinkColor(const QColor& color) {
    if (color == m_linkColor) {
        return;
    }
    m_linkColor = color;
    reparse();
    Q_EMIT linkColorChanged();
}

int MarkdownModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant MarkdownModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    return roleValue(m_blocks[index.row()], role);
}

QHash<int, QByteArray> MarkdownModel::roleNames() const {
    return {
        {KindRole, "kind"},
        {RichTextRole, "richText"},
        {CodeRole, "code"},
        {LanguageRole, "language"},
        {HeadingLevelRole, "headingLevel"},
        {QuoteDepthRole, "quoteDepth"},
        {ListDepthRole, "listDepth"},
        {MarkerRole, "marker"},
        {NumberRole, "number"},
        {TaskRole, "task"},
        {TableHeaderRole, "tableHeader"},
        {TableRowsRole, "tableRows"},
        {TableAlignmentsRole, "tableAlignments"},
    };
}

bool MarkdownModel::openLink(const QString& url) const {
    QUrl target;
    if (!isAllowedLink(url, &target)) {
        qCDebug(lcMarkdown) << "Not opening a link that is not http, https or mailto:" << url;
        return false;
    }
    return QDesktopServices::openUrl(target);
}

void MarkdownModel::reparse() {
    MarkdownOptions options;
    if (m_linkColor.isValid()) {
        options.linkColor = m_linkColor.name(QColor::HexRgb);
    }
    update(MarkdownDocument::parse(m_markdown, options).blocks());
}

void MarkdownModel::update(QList<MarkdownBlock> blocks) {
    const qsizetype before = m_blocks.size();
    const qsizetype after = blocks.size();
    // Rows equal at the start and at the end stay as they are.
    qsizetype head = 0;
    while (head < before && head < after && m_blocks[head] == blocks[head]) {
        ++head;
    }
    qsizetype tail = 0;
    while (tail < before - head && tail < after - head &&
           m_blocks[before - 1 - tail] == blocks[after - 1 - tail]) {
        ++tail;
    }
    // Rows in between change in place, as far as both have them.
    const qsizetype inPlace = std::min(before, after) - head - tail;
    for (qsizetype row = head; row < head + inPlace; ++row) {
        const QList<int> roles = changedRoles(m_blocks[row], blocks[row]);
        if (roles.isEmpty()) {
            continue;
        }
        m_blocks[row] = blocks[row];
        const QModelIndex changed = index(static_cast<int>(row));
        Q_EMIT dataChanged(changed, changed, roles);
    }
    const auto first = static_cast<int>(head + inPlace);
    if (after > before) {
        beginInsertRows({}, first, first + static_cast<int>(after - before) - 1);
        m_blocks = std::move(blocks);
        endInsertRows();
        Q_EMIT countChanged();
    } else if (before > after) {
        beginRemoveRows({}, first, first + static_cast<int>(before - after) - 1);
        m_blocks = std::move(blocks);
        endRemoveRows();
        Q_EMIT countChanged();
    }
}

} // namespace wispen
