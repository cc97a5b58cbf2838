// The pieces the two byte views share without a window: following a page
// layer along the page's bytes, and the selection of a column of one
// position per byte made into the engine's and back.
#include "engine/core/selection.h"
#include "gui/markup/intervalmap.h"
#include "gui/views/dataview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dataview_test {

namespace {

using Interval = DataView::LayerInterval;

// Walks `layer` over the bytes [0, end) one unit at a time and writes what
// happens: "+a" where interval a opens, "-" where the open one closes.
std::string Walk(const std::vector<Interval>& layer, std::uint64_t end, const std::vector<std::uint64_t>& units)
{
    DataView::LayerCursor cursor(layer);
    std::string trace;
    std::uint64_t at = 0;
    for (std::size_t u = 0; at < end; ++u) {
        const std::uint64_t size = u < units.size() ? units[u] : 1;
        if (const Interval* opened = cursor.Open(at, at + size))
            trace += "+" + std::to_string(opened->start) + " ";
        if (cursor.Close(at + size))
            trace += "-" + std::to_string(at + size) + " ";
        at += size;
    }
    return trace;
}

} // namespace

TEST(DataViewLayerCursor, OpensEachIntervalOnceAndClosesItWhereItEnds)
{
    const std::vector<Interval> layer = {{2, 3, 0, nullptr}, {5, 1, 1, nullptr}, {9, 2, 0, nullptr}};
    struct Case
    {
        const char* what;
        std::vector<std::uint64_t> units;
        const char* trace;
    } cases[] = {
        {"byte by byte", {}, "+2 -5 +5 -6 +9 -11 "},
        // A unit that ends past the open interval closes it; the interval
        // that lay wholly inside that unit is passed.
        {"a unit across two intervals", {3, 4}, "+2 -7 +9 -11 "},
        // One unit over the whole layer opens only its first interval.
        {"one unit over all", {12}, "+2 -12 "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Walk(layer, 12, c.units), c.trace) << c.what;

    EXPECT_EQ(Walk({}, 4, {}), "") << "an empty layer";
}

TEST(DataViewLayerCursor, AnOpenIntervalStaysOpenUntilItEnds)
{
    const std::vector<Interval> layer = {{0, 4, 0, nullptr}, {4, 4, 1, nullptr}};
    DataView::LayerCursor cursor(layer);
    ASSERT_NE(cursor.Open(0, 1), nullptr);
    EXPECT_EQ(cursor.Open(1, 2), nullptr) << "nothing opens over an open interval";
    EXPECT_FALSE(cursor.Close(3));
    EXPECT_TRUE(cursor.IsOpen());
    EXPECT_TRUE(cursor.Close(4));
    EXPECT_FALSE(cursor.Close(8)) << "closes once";
    const Interval* next = cursor.Open(4, 5);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->source, 1u);
}

TEST(DataViewSelection, ExcludedBytesSurviveTheWayToTheEngineAndBack)
{
    IntervalMap shown(0x10, 0x20);
    shown.Set(0x14, 0x18, false);
    const zefra::SelectedRange range = dataview::SelectedBytes(shown);
    EXPECT_EQ(range.GetStart(), 0x10u);
    EXPECT_EQ(range.GetSize(), 0x10u);
    EXPECT_EQ(range.GetMask(0x13), zefra::MASK_BYTE);
    EXPECT_EQ(range.GetMask(0x14), zefra::MASK_EXCLUDED);
    EXPECT_EQ(range.GetMask(0x17), zefra::MASK_EXCLUDED);
    EXPECT_EQ(range.GetMask(0x18), zefra::MASK_BYTE);
    EXPECT_EQ(dataview::ShownBytes(range), shown);
}

} // namespace dataview_test
