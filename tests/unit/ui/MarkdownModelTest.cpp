#include "markdown/MarkdownModel.h"

#include "MarkdownPrinters.h"

#include <QAbstractItemModelTester>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QUrl>

#include <algorithm>
#include <gtest/gtest.h>

using namespace wispen;

namespace {

QString operator""_q(const char* text, std::size_t size) {
    return QString::fromUtf8(text, static_cast<qsizetype>(size));
}

// Records what a URL handler was asked to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};

// The model's rows as the document has them, read back through the roles.
QList<MarkdownBlock> rowsOf(const MarkdownModel& model) {
    QList<MarkdownBlock> blocks;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row);
        MarkdownBlock block;
        block.kind = static_cast<MarkdownBlockKind>(
            index.data(MarkdownModel::KindRole).value<MarkdownModel::BlockKind>());
        block.richText = index.data(MarkdownModel::RichTextRole).toString();
        block.code = index.data(MarkdownModel::CodeRole).toString();
        block.language = index.data(MarkdownModel::LanguageRole).toString();
        block.headingLevel = index.data(MarkdownModel::HeadingLevelRole).toInt();
        block.quoteDepth = index.data(MarkdownModel::QuoteDepthRole).toInt();
        block.listDepth = index.data(MarkdownModel::ListDepthRole).toInt();
        block.marker = static_cast<MarkdownListMarker>(
            index.data(MarkdownModel::MarkerRole).value<MarkdownModel::ListMarker>());
        block.number = index.data(MarkdownModel::NumberRole).toInt();
        block.task = static_cast<MarkdownTask>(
            index.data(MarkdownModel::TaskRole).value<MarkdownModel::TaskState>());
        block.table.header = index.data(MarkdownModel::TableHeaderRole).toStringList();
        for (const QVariant& row : index.data(MarkdownModel::TableRowsRole).toList()) {
            block.table.rows.append(row.toStringList());
        }
        for (const QVariant& alignment : index.data(MarkdownModel::TableAlignmentsRole).toList()) {
            switch (alignment.toInt()) {
            case Qt::AlignHCenter:
                block.table.alignments.append(MarkdownAlignment::Center);
                break;
            case Qt::AlignRight:
                block.table.alignments.append(MarkdownAlignment::Right);
                break;
            default:
                block.table.alignments.append(MarkdownAlignment::Left);
                break;
            }
        }
        blocks.append(block);
    }
    return blocks;
}

} // namespace

TEST(MarkdownModel, AGrowingReplyChangesOnlyItsTailAndNeverResets) {
    const QString reply =
        "# Plan\n\nFirst I read **the logs**, then:\n\n- [x] build\n- [ ] test it\n\n"
        "```sh\nctest -L unit\n```\n\n| a | b |\n|:-|-:|\n| 1 | 2 |\n\n> done, see "
        "https://example.com\n"_q;
    MarkdownModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(&model, &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

    QPersistentModelIndex heading;
    for (qsizetype length = 1; length <= reply.size(); length += 3) {
        const QString text = reply.left(length);
        SCOPED_TRACE(text.toStdString());
        const int rowsBefore = model.rowCount();
        changed.clear();
        inserted.clear();
        model.setMarkdown(text);

        QList<MarkdownBlock> expected = MarkdownDocument::parse(text, {}).blocks();
        for (MarkdownBlock& block : expected) { // the view draws unaligned columns on the left
            std::replace(block.table.alignments.begin(),
                         block.table.alignments.end(),
                         MarkdownAlignment::None,
                         MarkdownAlignment::Left);
        }
        ASSERT_EQ(rowsOf(model), expected);
        // Only rows at or after the last row that existed before may change.
        for (const QList<QVariant>& signal : changed) {
            EXPECT_GE(signal.at(0).toModelIndex().row(), rowsBefore - 1);
        }
        for (const QList<QVariant>& signal : inserted) {
            EXPECT_GE(signal.at(1).toInt(), rowsBefore - 1);
        }
        if (!heading.isValid() && model.rowCount() > 1) {
            heading = model.index(0);
        }
    }
    EXPECT_TRUE(resets.isEmpty());
    EXPECT_TRUE(heading.isValid());
    EXPECT_EQ(heading.row(), 0);
    EXPECT_EQ(heading.data(MarkdownModel::RichTextRole).toString(), "Plan"_q);
    EXPECT_EQ(model.rowCount(), 7);
    // Half-written blocks (a table before its delimiter row, "- [" before it is a task) turn
    // into what they become in place.
    EXPECT_TRUE(removed.isEmpty());
}

TEST(MarkdownModel, AChangedBlockSignalsOnlyTheRolesThatChanged) {
    MarkdownModel model;
    model.setMarkdown("one\n\ntwo"_q);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy count(&model, &MarkdownModel::countChanged);

    model.setMarkdown("one\n\n# two"_q);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0].at(0).toModelIndex().row(), 1);
    EXPECT_EQ(changed[0].at(2).value<QList<int>>(),
              (QList<int>{MarkdownModel::KindRole, MarkdownModel::HeadingLevelRole}));
    EXPECT_TRUE(inserted.isEmpty());
    EXPECT_TRUE(count.isEmpty());

    // A block taken out of the middle removes just that row.
    model.setMarkdown("one\n\nmiddle\n\n# two"_q);
    model.setMarkdown("one\n\n# two"_q);
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0].at(1).toInt(), 1);
    EXPECT_EQ(removed[0].at(2).toInt(), 1);
    EXPECT_EQ(count.size(), 2);

    // Links take the view's colour.
    changed.clear();
    model.setMarkdown("[a](https://a.example)"_q);
    model.setLinkColor(QColor(0x0a, 0x84, 0xff));
    EXPECT_EQ(model.index(0).data(MarkdownModel::RichTextRole).toString(),
              "<a href=\"https://a.example\" style=\"color:#0a84ff\">a</a>"_q);
}

TEST(MarkdownModel, TablesAndListsReachTheViewThroughTheirRoles) {
    MarkdownModel model;
    model.setMarkdown("| a | *b* |\n|:-:|--:|\n| 1 |\n\n3. [x] done"_q);
    ASSERT_EQ(model.rowCount(), 2);
    const QModelIndex table = model.index(0);
    EXPECT_EQ(table.data(MarkdownModel::KindRole).value<MarkdownModel::BlockKind>(),
              MarkdownModel::BlockKind::Table);
    EXPECT_EQ(table.data(MarkdownModel::TableHeaderRole).toStringList(),
              (QStringList{"a"_q, "<i>b</i>"_q}));
    EXPECT_EQ(table.data(MarkdownModel::TableRowsRole).toList(),
              (QVariantList{QStringList{"1"_q, QString()}}));
    EXPECT_EQ(table.data(MarkdownModel::TableAlignmentsRole).toList(),
              (QVariantList{int(Qt::AlignHCenter), int(Qt::AlignRight)}));
    const QModelIndex item = model.index(1);
    EXPECT_EQ(item.data(MarkdownModel::MarkerRole).value<MarkdownModel::ListMarker>(),
              MarkdownModel::ListMarker::Ordered);
    EXPECT_EQ(item.data(MarkdownModel::NumberRole).toInt(), 3);
    EXPECT_EQ(item.data(MarkdownModel::TaskRole).value<MarkdownModel::TaskState>(),
              MarkdownModel::TaskState::Checked);
    EXPECT_EQ(model.roleNames().value(MarkdownModel::TableRowsRole), "tableRows");
}

TEST(MarkdownModel, OpensOnlyHttpHttpsAndMailtoLinks) {
    UrlRecorder recorder;
    const QStringList schemes{"http"_q,
                              "https"_q,
                              "mailto"_q,
                              "javascript"_q,
                              "file"_q,
                              "data"_q,
                              "ftp"_q,
                              "vscode"_q,
                              "JAVASCRIPT"_q,
                              "smb"_q};
    for (const QString& scheme : schemes) {
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");
    }
    const struct {
        QString url;
        bool opens;
    } rows[] = {
        {"https://example.com/a?b=1&c=2"_q, true},
        {"http://example.com"_q, true},
        {"HTTPS://Example.com/x"_q, true},
        {"mailto:me@example.com"_q, true},
        {"javascript:alert(1)"_q, false},
        {"JavaScript:alert(1)"_q, false},
        {" javascript:alert(1)"_q, false},
        {"file:///etc/passwd"_q, false},
        {"data:text/html,<script>alert(1)</script>"_q, false},
        {"ftp://example.com/file"_q, false},
        {"vscode://file/x"_q, false},
        {"smb://server/share"_q, false},
        {"https://"_q, false},
        {"http:example.com"_q, false},
        {"mailto:"_q, false},
        {"/relative/path"_q, false},
        {"example.com"_q, false},
        {"#anchor"_q, false},
        {QString(), false},
    };
    MarkdownModel model;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url.toStdString());
        recorder.opened.clear();
        EXPECT_EQ(model.openLink(row.url), row.opens);
        ASSERT_EQ(recorder.opened.size(), row.opens ? 1 : 0);
        if (row.opens) {
            EXPECT_EQ(recorder.opened[0], QUrl(row.url));
        }
    }
    for (const QString& scheme : schemes) {
        QDesktopServices::unsetUrlHandler(scheme);
    }
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "MarkdownModelTest.moc"
