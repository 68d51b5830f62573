#include "context/FrontWindowInfo.h"

#include <gtest/gtest.h>

using namespace wispen;
using Candidate = FrontWindowInfo::Candidate;

namespace {

Candidate window(std::uint32_t id, std::int32_t pid, double width, double height, int layer = 0) {
    Candidate c;
    c.windowNumber = id;
    c.ownerPID = pid;
    c.layer = layer;
    c.x = 10;
    c.y = 20;
    c.width = width;
    c.height = height;
    return c;
}

} // namespace

TEST(FrontWindowInfo, PicksTheFirstQualifyingWindowOfTheProcess) {
    Candidate noHeight = window(3, 42, 800, 600);
    noHeight.height.reset();
    Candidate noNumber = window(4, 42, 800, 600);
    noNumber.windowNumber.reset();
    Candidate noPid = window(5, 42, 800, 600);
    noPid.ownerPID.reset();

    struct Row {
        const char* name;
        std::vector<Candidate> windows;
        std::optional<std::uint32_t> expected;
    };
    const std::vector<Row> rows{
        {"the front window of the process", {window(1, 42, 800, 600), window(2, 42, 900, 700)}, 1},
        {"another process's window in front is passed over",
         {window(1, 7, 800, 600), window(2, 42, 800, 600)},
         2},
        {"a floating panel in front is skipped",
         {window(1, 42, 300, 300, 3), window(2, 42, 800, 600)},
         2},
        {"bounds without a height are skipped", {noHeight, window(2, 42, 800, 600)}, 2},
        {"no window number or no pid: skipped", {noNumber, noPid, window(6, 42, 800, 600)}, 6},
        {"150 × 600 is too narrow", {window(1, 42, 150, 600)}, std::nullopt},
        {"exactly 200 is not larger than 200",
         {window(1, 42, 200, 900), window(2, 42, 900, 200)},
         std::nullopt},
        {"201 × 201 qualifies", {window(1, 42, 201, 201)}, 1},
        {"an empty list", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto found = FrontWindowInfo::pick(42, row.windows);
        ASSERT_EQ(found.has_value(), row.expected.has_value());
        if (found) {
            EXPECT_EQ(found->windowNumber, *row.expected);
            EXPECT_EQ(found->ownerPID, 42);
            EXPECT_EQ(found->bounds.topLeft(), QPointF(10, 20));
        }
    }
}
