#pragma once
// Box layout arithmetic: vertical and horizontal boxes with margins, spacing, fixed-size
// items, stretch spacers and nested boxes. The window toolkit measures and places its child
// windows with it; the arithmetic itself knows nothing of windows.
//
// Along a box's axis every item first gets its minimum. What is left goes to the greedy
// items (stretch spacers, and items whose maximum is unbounded on that axis) in equal shares;
// when there are none, to items that can still grow, up to their maximum. A box shorter than
// its items' minimums takes what is missing from the greedy items, last first, down to
// nothing, so fixed-size items keep their size (a window cut to a small screen loses log
// lines, not buttons). Across the axis an
// item takes the box's inner size within its own minimum and maximum; a narrower item is
// centred in a horizontal box (a row) and starts at the left in a vertical one (a column).

#include <climits>
#include <memory>
#include <vector>

struct LayoutSize {
  int w = 0, h = 0;
  bool operator==(const LayoutSize&) const = default;
};
struct LayoutRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const LayoutRect&) const = default;
};
struct Margins {
  int left = 0, top = 0, right = 0, bottom = 0;
};

inline constexpr int kUnbounded = INT_MAX / 4;

// A window's outer rectangle kept on its monitor: cut to the work area's size where it is
// larger, then moved inside the work area.
LayoutRect fitIntoWorkArea(LayoutRect window, LayoutRect workArea);

class LayoutItem {
 public:
  enum class Kind { Fixed, Stretch, Box };
  enum class Axis { Horizontal, Vertical };

  // An item with a minimum and maximum size (equal for a fixed-size widget); a maximum of
  // kUnbounded grows greedily.
  static std::unique_ptr<LayoutItem> widget(LayoutSize min, LayoutSize max, int id);
  static std::unique_ptr<LayoutItem> fixed(LayoutSize size, int id) {
    return widget(size, size, id);
  }
  // A spacer: minimum 0 both ways, greedy along its box's axis, nothing across it.
  static std::unique_ptr<LayoutItem> stretch();
  static std::unique_ptr<LayoutItem> box(Axis axis, Margins margins, int spacing, int id = -1);

  LayoutItem* add(std::unique_ptr<LayoutItem> child);

  Kind kind() const { return kind_; }
  int id() const { return id_; }  // the caller's widget number; -1 for none
  const std::vector<std::unique_ptr<LayoutItem>>& children() const { return children_; }

  LayoutSize minSize() const;
  LayoutSize maxSize() const;

  // Places this item at rect and its children inside it (rect() of each afterwards).
  void place(LayoutRect rect);
  const LayoutRect& rect() const { return rect_; }
  // Depth-first search by id; nullptr when absent.
  const LayoutItem* find(int id) const;

 private:
  LayoutItem(Kind kind, int id) : kind_(kind), id_(id) {}
  bool greedyAlong(Axis axis) const;

  Kind kind_;
  int id_;
  LayoutSize min_, max_;  // Fixed only
  Axis axis_ = Axis::Vertical;
  Margins margins_;
  int spacing_ = 0;
  std::vector<std::unique_ptr<LayoutItem>> children_;
  LayoutRect rect_;
};

// Sizes along one axis: each item's minimum, maximum and whether it is greedy; the result
// is each item's length for the given total (already without margins and spacing).
struct AxisItem {
  int min = 0;
  int max = kUnbounded;
  bool greedy = false;
};
std::vector<int> distributeLength(const std::vector<AxisItem>& items, int total);
