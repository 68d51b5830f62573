// Parse time of a reply's Markdown: 1 MB of ordinary replies and 1 MB of each input that drives
// cmark-gfm's super-linear paths (which the screening must keep linear), plus the cost of
// re-parsing a streaming reply at every step. Medians of repeated runs; peak RSS at the end.
// Fails when a 1 MB input takes longer than the target.
#include "markdown/MarkdownDocument.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

using namespace wispen;

namespace {

constexpr qsizetype kMegabyte = 1 << 20;
constexpr double kTargetMs = 1000; // a 1 MB reply, whatever it holds
constexpr int kRuns = 5;

QString repeatedTo(const QString& piece, qsizetype size) {
    return piece.repeated(size / piece.size() + 1).left(size);
}

QString realistic(qsizetype size) {
    const QString section = QStringLiteral(
        "## Findings\n\n"
        "The **build** failed in `kit/voice` because *one* header was ~~missing~~ moved; see "
        "[the log](https://ci.example.com/run/42?tab=log&line=7) or www.example.org/docs.\n"
        "A second line of the same paragraph, with a hard break  \nafter it.\n\n"
        "- First step\n  - a nested detail\n- [x] done item\n- [ ] open item\n\n"
        "1. one\n2. two\n\n"
        "```cpp\nint main() { return a < b && c > d; }\n```\n\n"
        "| file | lines | status |\n|:-----|------:|:------:|\n| a.cpp | 12 | ok |\n"
        "| b.cpp | 7 | **bad** |\n\n"
        "> Quoted remark with a link to <https://example.net>.\n\n---\n\n");
    return section.repeated(size / section.size() + 1);
}

double medianMs(const QString& markdown, const MarkdownOptions& options) {
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
        QElapsedTimer timer;
        timer.start();
        const MarkdownDocument document = MarkdownDocument::parse(markdown, options);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (document.blocks().isEmpty()) {
            std::fprintf(stderr, "no blocks\n");
        }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main() {
    // The screening reports at debug level every input it limits; these are meant to be limited.
    QLoggingCategory::setFilterRules(QStringLiteral("wispen.markdown.debug=false"));
    const struct {
        const char* name;
        QString markdown;
    } inputs[] = {
        {"realistic reply", realistic(kMegabyte)},
        {"one table",
         QStringLiteral("| a | b | c |\n|---|:-:|--:|\n") +
             repeatedTo(QStringLiteral("| 1 | 2 | 3 |\n"), kMegabyte)},
        {"prose with links",
         repeatedTo(QStringLiteral("word www.example.org/x_(y) me@example.com "), kMegabyte)},
        {"wide header, short rows",
         QStringLiteral("|") + QStringLiteral("a|").repeated(1000) + QStringLiteral("\n|") +
             QStringLiteral("-|").repeated(1000) + QStringLiteral("\n") +
             repeatedTo(QStringLiteral("x\n"), kMegabyte)},
        {"row of many cells",
         QStringLiteral("|a|\n|-|\n") + QStringLiteral("|").repeated(kMegabyte)},
        {"delimiter rows, one paragraph", repeatedTo(QStringLiteral("a|b\n-|-|-\n"), kMegabyte)},
        {"www. and underscores", repeatedTo(QStringLiteral("www._"), kMegabyte)},
        {"link ending in parentheses",
         QStringLiteral("www.example.com") + QStringLiteral(")").repeated(kMegabyte)},
        {"word full of @", repeatedTo(QStringLiteral("a.a@"), kMegabyte)},
        {"links in open images", repeatedTo(QStringLiteral("![[]()"), kMegabyte)},
        {"nested quotes", repeatedTo(QStringLiteral("> "), kMegabyte) + QStringLiteral("deep")},
        {"nested emphasis",
         QStringLiteral("*").repeated(kMegabyte / 2) + QStringLiteral("x") +
             QStringLiteral("*").repeated(kMegabyte / 2)},
    };

    bool met = true;
    std::printf("%-32s %10s %10s  %s\n", "1 MB input", "default", "unlimited", "screening");
    MarkdownOptions unlimited;
    unlimited.maxBlocks = 1 << 30;
    for (const auto& input : inputs) {
        const double limited = medianMs(input.markdown, {});
        const double whole = medianMs(input.markdown, unlimited);
        const MarkdownScreening screening = MarkdownDocument::parse(input.markdown).screening();
        std::printf("%-32s %8.1fms %8.1fms  tables %d autolinks %d formatting %d\n",
                    input.name,
                    limited,
                    whole,
                    screening.tables,
                    screening.autolinks,
                    screening.markdown);
        met = met && limited <= kTargetMs && whole <= kTargetMs;
    }

    // A 32 KB reply arriving 32 bytes at a time, parsed after every step as the view does.
    const QString reply = realistic(32 * 1024).left(32 * 1024);
    QElapsedTimer timer;
    timer.start();
    int parses = 0;
    for (qsizetype length = 32; length <= reply.size(); length += 32, ++parses) {
        (void)MarkdownDocument::parse(QStringView(reply).left(length));
    }
    std::printf("streaming 32 KB in 32-byte steps: %d parses, %.2f ms per parse on average\n",
                parses,
                double(timer.nsecsElapsed()) / 1e6 / parses);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak RSS %.1f MB\n", double(usage.ru_maxrss) / 1024);
    if (!met) {
        std::printf("a 1 MB input took longer than %.0f ms\n", kTargetMs);
        return 1;
    }
    return 0;
}
