// The dead-reckoned pose: runs, turns, corrections against the walls, and the field's areas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "botcore.h"

namespace {

// Checks the dead-reckoned pose through the position_* calls, which all work on one pose shared by
// the whole process. A test puts the pose where it wants it with position_set_coord, makes a move
// or a correction, and reads the result back through pose(). The one exception is the first test,
// which sets nothing and so has to run before any other test in the same process changes the pose.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Pose {
    double x, y, dir;
};

Pose pose() {
    Pose p{};
    position_get_coord(&p.x, &p.y, &p.dir);
    return p;
}

TEST(Position, StartsAtTheOriginFacingPlusX) {
    const Pose p = pose();
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    EXPECT_EQ(p.dir, 0);
}

TEST(Position, StraightRunsFollowTheHeading) {
    position_set_coord(0, 0, 0);
    position_straight(100);
    EXPECT_DOUBLE_EQ(pose().x, 100);
    EXPECT_DOUBLE_EQ(pose().y, 0);

    position_rotate(90);
    position_straight(50);
    // The heading reaches the sine and cosine in radians, where 90 degrees has no exact double, so
    // the coordinates get a tolerance while the heading itself is compared exactly.
    EXPECT_NEAR(pose().x, 100, 1e-9);
    EXPECT_NEAR(pose().y, 50, 1e-9);
    EXPECT_EQ(pose().dir, 90);

    position_set_coord(10, 20, 180);
    position_straight(-30);  // backwards while facing -x
    EXPECT_NEAR(pose().x, 40, 1e-9);
    EXPECT_NEAR(pose().y, 20, 1e-9);
    EXPECT_EQ(pose().dir, 180);
}

TEST(Position, TurnsOfAnySizeLeaveTheHeadingInZeroTo360) {
    struct Case {
        double from, turn, heading;
    };
    const Case cases[] = {
        {350, 20, 10},  {10, -20, 350},    {0, 360, 0},       {0, -360, 0},
        {90, 270, 0},   {0, 720, 0},  // two full turns come back to 0, not 360
        {0, -400, 320},               // more than a full turn back lands in range, not at -40
        {0, 1000, 280}, {180, -1090, 170}, {0, 359.5, 359.5}, {0, -1e-300, 0},
    };
    for (const Case &c : cases) {
        position_set_coord(5, 6, c.from);
        position_rotate(c.turn);
        const Pose p = pose();
        EXPECT_DOUBLE_EQ(p.dir, c.heading) << c.from << " + " << c.turn;
        EXPECT_GE(p.dir, 0);
        // The upper bound is strict because of turns such as -1e-300: adding 360 to that rounds to
        // exactly 360, which has to come back as 0.
        EXPECT_LT(p.dir, 360);
        EXPECT_EQ(p.x, 5);
        EXPECT_EQ(p.y, 6);
    }
}

TEST(Position, CorrectionSnapsToTheWallAheadAndSetsTheCoordinateAcrossIt) {
    struct Case {
        double heading;
        // The wall ahead fixes one coordinate and the other keeps its old value: heading 0 gives x
        // = 400 - 30 = 370 with y still 222, heading 180 gives x = 30.
        double x, y, dir;  // after a correction with 30 cm to the wall, from (111, 222)
    };
    // Each quarter is centred on an axis and owns its lower edge, so 44.999 snaps to 0 but 45 to
    // 90. Headings outside 0 to 360 count by their remainder: 725 is 5 and snaps to 0.
    const Case cases[] = {
        {0, 370, 222, 0},     {44.999, 370, 222, 0}, {45, 111, 370, 90},  {134.9, 111, 370, 90},
        {135, 30, 222, 180},  {224.9, 30, 222, 180}, {225, 111, 30, 270}, {314.9, 111, 30, 270},
        {315, 370, 222, 0},   {359.9, 370, 222, 0},  {-10, 370, 222, 0},  {400, 370, 222, 0},
        {-90, 111, 30, 270},  // facing the wall y = 0, not x = 400
        {-180, 30, 222, 180}, {450, 111, 370, 90},   {725, 370, 222, 0},
    };
    for (const Case &c : cases) {
        position_set_coord(111, 222, c.heading);
        position_correct(30);
        const Pose p = pose();
        EXPECT_EQ(p.x, c.x) << "heading " << c.heading;
        EXPECT_EQ(p.y, c.y) << "heading " << c.heading;
        EXPECT_EQ(p.dir, c.dir) << "heading " << c.heading;
    }
}

TEST(Position, HeadingThatIsNoNumberIsNotCorrected) {
    for (double heading : {kNaN, kInf, -kInf}) {
        position_set_coord(111, 222, heading);
        position_correct(30);
        const Pose p = pose();
        EXPECT_EQ(p.x, 111);
        EXPECT_EQ(p.y, 222);
        // NaN compares unequal even to itself, so it needs its own check; the infinities compare
        // normally.
        if (std::isnan(heading))
            EXPECT_TRUE(std::isnan(p.dir));
        else
            EXPECT_EQ(p.dir, heading);
    }
}

TEST(Position, SetAndGetKeepAnyValueAsGiven) {
    // Setting does not reduce the heading, unlike a turn: 725 reads back as 725, not 5.
    position_set_coord(-12.5, 987.25, 725);
    const Pose p = pose();
    EXPECT_EQ(p.x, -12.5);
    EXPECT_EQ(p.y, 987.25);
    EXPECT_EQ(p.dir, 725);
}

TEST(Position, AreasSplitAt200WithTheLineInTheLowerHalf) {
    struct Case {
        double x, y;
        char area;
    };
    // Only a coordinate strictly above 200 is in the upper half. Points off the field still get
    // the area on their side, and a single NaN is enough for '?'.
    const Case cases[] = {
        {200, 200, 'A'},      {200.0001, 200, 'B'}, {200.0001, 200.0001, 'C'},
        {200, 200.0001, 'D'}, {-5, -5, 'A'},        {500, -1, 'B'},
        {-1, 500, 'D'},       {399, 399, 'C'},      {kNaN, 10, '?'},
        {10, kNaN, '?'},      {kNaN, kNaN, '?'},
    };
    for (const Case &c : cases) {
        position_set_coord(c.x, c.y, 33);
        EXPECT_EQ(position_get_area(), c.area) << c.x << ", " << c.y;
        EXPECT_EQ(pose().dir, 33);
    }
}

}  // namespace
