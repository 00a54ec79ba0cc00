// Box layout arithmetic, checked on the main window's own arrangement and on the corner cases
// of sharing out space.

#include "ui/layout.h"

#include <gtest/gtest.h>

using Axis = LayoutItem::Axis;

TEST(Layout, DistributeLength) {
  struct {
    const char* what;
    std::vector<AxisItem> items;
    int total;
    std::vector<int> want;
  } cases[] = {
      {"greedy items share the rest equally",
       {{10, 10, false}, {0, kUnbounded, true}, {0, kUnbounded, true}},
       30,
       {10, 10, 10}},
      {"odd remainder goes to the first",
       {{0, kUnbounded, true}, {0, kUnbounded, true}},
       5,
       {3, 2}},
      {"fixed items never grow beside a greedy one",
       {{20, 40, false}, {0, kUnbounded, true}},
       100,
       {20, 80}},
      {"without greedy items growable ones take it, up to their maximum",
       {{10, 15, false}, {10, 100, false}},
       50,
       {15, 35}},
      {"all fixed: the rest stays unused", {{10, 10, false}, {5, 5, false}}, 100, {10, 5}},
      {"too small: the greedy item gives up its length, the fixed ones keep theirs",
       {{10, 10, false}, {30, kUnbounded, true}, {20, 20, false}},
       40,
       {10, 10, 20}},
      {"too small even without the greedy item: the fixed ones still keep theirs",
       {{10, 10, false}, {30, kUnbounded, true}, {20, 20, false}},
       12,
       {10, 0, 20}},
      {"nothing to share", {}, 40, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(distributeLength(c.items, c.total), c.want) << c.what;
}

// The main window's rows: header with a logo, title, spacer and two pills; the power row
// with the 240 x 240 button between two spacers; the log view taking what is left.
TEST(Layout, MainWindowArrangement) {
  enum { kLogo = 1, kTitle, kAccountPill, kTimerPill, kPower, kLog, kHeader, kPowerRow };
  auto root = LayoutItem::box(Axis::Vertical, {18, 14, 18, 12}, 10);
  LayoutItem* header = root->add(LayoutItem::box(Axis::Horizontal, {9, 9, 9, 9}, 10, kHeader));
  header->add(LayoutItem::fixed({40, 40}, kLogo));
  header->add(LayoutItem::fixed({90, 28}, kTitle));
  header->add(LayoutItem::stretch());
  header->add(LayoutItem::fixed({64, 30}, kAccountPill));
  header->add(LayoutItem::fixed({100, 30}, kTimerPill));
  LayoutItem* powerRow = root->add(LayoutItem::box(Axis::Horizontal, {9, 9, 9, 9}, 6, kPowerRow));
  powerRow->add(LayoutItem::stretch());
  powerRow->add(LayoutItem::fixed({240, 240}, kPower));
  powerRow->add(LayoutItem::stretch());
  root->add(LayoutItem::widget({0, 130}, {kUnbounded, kUnbounded}, kLog));

  EXPECT_EQ(header->minSize(),
            (LayoutSize{9 + 40 + 10 + 90 + 10 + 0 + 10 + 64 + 10 + 100 + 9, 58}));
  EXPECT_EQ(header->maxSize().h, 58);  // the spacer adds no height
  EXPECT_GE(header->maxSize().w, kUnbounded);

  root->place({0, 0, 414, 721});
  EXPECT_EQ(header->rect(), (LayoutRect{18, 14, 378, 58}));
  EXPECT_EQ(root->find(kLogo)->rect(), (LayoutRect{27, 23, 40, 40}));
  EXPECT_EQ(root->find(kTitle)->rect(), (LayoutRect{77, 29, 90, 28}));  // centred across the row
  // The pills sit at the right end, the spacer having taken the slack.
  EXPECT_EQ(root->find(kTimerPill)->rect(), (LayoutRect{18 + 378 - 9 - 100, 28, 100, 30}));
  EXPECT_EQ(root->find(kAccountPill)->rect().x, 18 + 378 - 9 - 100 - 10 - 64);

  EXPECT_EQ(powerRow->rect(), (LayoutRect{18, 14 + 58 + 10, 378, 258}));
  const LayoutRect power = root->find(kPower)->rect();
  EXPECT_EQ(power.w, 240);
  EXPECT_EQ(power.h, 240);
  EXPECT_EQ(power.x, 18 + 9 + (360 - 240 - 12) / 2 + 6);  // two equal spacers
  EXPECT_EQ(power.y, 82 + 9);

  const LayoutRect log = root->find(kLog)->rect();
  EXPECT_EQ(log.x, 18);
  EXPECT_EQ(log.w, 378);
  EXPECT_EQ(log.y, 82 + 258 + 10);
  EXPECT_EQ(log.y + log.h, 721 - 12);  // the log view takes the height left over

  // A window cut to a small screen: the log view takes what is left, below its minimum; the
  // power button keeps its size.
  root->place({0, 0, 414, 400});
  EXPECT_EQ(root->find(kLog)->rect().h, 400 - 14 - 58 - 10 - 258 - 10 - 12);
  EXPECT_EQ(root->find(kPower)->rect().h, 240);
}

TEST(Layout, WindowsFitIntoTheWorkArea) {
  const LayoutRect fullHd{0, 0, 1920, 1040};  // 1080p less the taskbar
  struct {
    const char* what;
    LayoutRect window, workArea, want;
  } cases[] = {
      {"fits: unchanged", {100, 50, 430, 760}, fullHd, {100, 50, 430, 760}},
      {"150 %: 645 x 1140 is cut to the height", {100, 50, 645, 1140}, fullHd, {100, 0, 645, 1040}},
      {"off the right and bottom: moved in", {1800, 900, 430, 760}, fullHd, {1490, 280, 430, 760}},
      {"off the left and top: moved in", {-300, -20, 430, 760}, fullHd, {0, 0, 430, 760}},
      {"a second monitor's work area",
       {1900, 40, 645, 1140},
       {1920, 30, 1280, 770},
       {1920, 30, 645, 770}},
      {"wider and taller than the work area", {0, 0, 2000, 1200}, fullHd, {0, 0, 1920, 1040}},
  };
  for (const auto& c : cases) EXPECT_EQ(fitIntoWorkArea(c.window, c.workArea), c.want) << c.what;
}

TEST(Layout, NestedBoxesAndEmptyBoxes) {
  // A caption above a status label, beside a spacer and a pill (the line row).
  auto row = LayoutItem::box(Axis::Horizontal, {9, 9, 9, 9}, 6);
  LayoutItem* column = row->add(LayoutItem::box(Axis::Vertical, {9, 9, 9, 9}, 6));
  column->add(LayoutItem::fixed({50, 16}, 1));
  column->add(LayoutItem::fixed({70, 20}, 2));
  row->add(LayoutItem::stretch());
  row->add(LayoutItem::fixed({84, 32}, 3));
  EXPECT_EQ(column->minSize(), (LayoutSize{88, 60}));
  EXPECT_EQ(row->minSize(), (LayoutSize{9 + 88 + 6 + 0 + 6 + 84 + 9, 78}));

  row->place({0, 0, 300, 78});
  EXPECT_EQ(row->find(1)->rect(),
            (LayoutRect{18, 18, 50, 16}));  // narrower than its column: at its left
  EXPECT_EQ(row->find(2)->rect(), (LayoutRect{18, 40, 70, 20}));
  EXPECT_EQ(row->find(3)->rect(), (LayoutRect{300 - 9 - 84, 23, 84, 32}));

  auto empty = LayoutItem::box(Axis::Vertical, {1, 2, 3, 4}, 10);
  EXPECT_EQ(empty->minSize(), (LayoutSize{4, 6}));
  empty->place({0, 0, 50, 50});  // nothing to place, nothing breaks
  EXPECT_EQ(empty->rect(), (LayoutRect{0, 0, 50, 50}));
}
