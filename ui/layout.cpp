/*
 * Computes positions for a tree of widgets, spacers and boxes. A caller builds the tree with the
 * factories and add, then calls place on the root with a rectangle. Sizes are worked out from the
 * leaves upward by minSize and maxSize, afresh on each call, and rectangles go back down as place
 * splits a box's inner length with distributeLength and recurses. Each placed item keeps its last
 * rectangle. fitIntoWorkArea stands apart from the tree and works on a single window rectangle.
 */
#include "ui/layout.h"

#include <algorithm>

std::unique_ptr<LayoutItem> LayoutItem::widget(LayoutSize min, LayoutSize max, int id) {
  std::unique_ptr<LayoutItem> item(new LayoutItem(Kind::Fixed, id));
  item->min_ = min;
  // A maximum below the minimum is raised to it, so a widget's range is never inverted.
  item->max_ = {std::max(min.w, max.w), std::max(min.h, max.h)};
  return item;
}

std::unique_ptr<LayoutItem> LayoutItem::stretch() {
  return std::unique_ptr<LayoutItem>(new LayoutItem(Kind::Stretch, -1));
}

std::unique_ptr<LayoutItem> LayoutItem::box(Axis axis, Margins margins, int spacing, int id) {
  std::unique_ptr<LayoutItem> item(new LayoutItem(Kind::Box, id));
  item->axis_ = axis;
  item->margins_ = margins;
  item->spacing_ = spacing;
  return item;
}

// The box owns the child. The returned pointer survives later additions, because a growing vector
// moves the owning pointers and not the items.
LayoutItem* LayoutItem::add(std::unique_ptr<LayoutItem> child) {
  children_.push_back(std::move(child));
  return children_.back().get();
}

namespace {

int along(LayoutSize s, LayoutItem::Axis axis) {
  return axis == LayoutItem::Axis::Horizontal ? s.w : s.h;
}
int across(LayoutSize s, LayoutItem::Axis axis) {
  return axis == LayoutItem::Axis::Horizontal ? s.h : s.w;
}
// Sums are built in long long, as several unbounded maxima could overflow an int, and are then cut
// back to kUnbounded, the value greedyAlong tests for.
int sat(long long v) { return static_cast<int>(std::min<long long>(v, kUnbounded)); }

}  // namespace

// A box is greedy when its own maximum is unbounded: a spacer makes its row greedy along the row,
// but not across it.
bool LayoutItem::greedyAlong(Axis axis) const {
  if (kind_ == Kind::Stretch) return true;
  return along(maxSize(), axis) >= kUnbounded;
}

LayoutSize LayoutItem::minSize() const {
  switch (kind_) {
    case Kind::Fixed:
      return min_;
    case Kind::Stretch:
      return {0, 0};
    case Kind::Box:
      break;
  }
  long long sum = 0, cross = 0;
  for (const auto& c : children_) {
    sum += along(c->minSize(), axis_);
    cross = std::max<long long>(cross, across(c->minSize(), axis_));
  }
  // The guard matters: size() - 1 is unsigned and would wrap for an empty box.
  if (!children_.empty()) sum += static_cast<long long>(spacing_) * (children_.size() - 1);
  const int mAlong =
      axis_ == Axis::Horizontal ? margins_.left + margins_.right : margins_.top + margins_.bottom;
  const int mAcross =
      axis_ == Axis::Horizontal ? margins_.top + margins_.bottom : margins_.left + margins_.right;
  sum += mAlong;
  cross += mAcross;
  return axis_ == Axis::Horizontal ? LayoutSize{sat(sum), sat(cross)}
                                   : LayoutSize{sat(cross), sat(sum)};
}

LayoutSize LayoutItem::maxSize() const {
  switch (kind_) {
    case Kind::Fixed:
      return max_;
    case Kind::Stretch:
      return {kUnbounded, kUnbounded};  // across: see below, a box ignores it
    case Kind::Box:
      break;
  }
  long long sum = 0, cross = 0;
  for (const auto& c : children_) {
    LayoutSize m = c->maxSize();
    sum += along(m, axis_);
    // A spacer takes nothing across its box, so it never makes the box taller (or wider).
    if (c->kind() != Kind::Stretch) cross = std::max<long long>(cross, across(m, axis_));
  }
  // With no children to limit it, an empty box may grow freely in both directions.
  if (children_.empty()) sum = cross = kUnbounded;
  const int mAlong =
      axis_ == Axis::Horizontal ? margins_.left + margins_.right : margins_.top + margins_.bottom;
  const int mAcross =
      axis_ == Axis::Horizontal ? margins_.top + margins_.bottom : margins_.left + margins_.right;
  sum += static_cast<long long>(spacing_) * (children_.empty() ? 0 : children_.size() - 1) + mAlong;
  cross += mAcross;
  LayoutSize mn = minSize();
  LayoutSize r = axis_ == Axis::Horizontal ? LayoutSize{sat(sum), sat(cross)}
                                           : LayoutSize{sat(cross), sat(sum)};
  return {std::max(r.w, mn.w), std::max(r.h, mn.h)};
}

// Starts from the minimums and corrects towards total. The lengths add up to less when every item
// reaches its maximum, and to more when the greedy items cannot give up enough.
std::vector<int> distributeLength(const std::vector<AxisItem>& items, int total) {
  std::vector<int> out;
  long long used = 0;
  for (const auto& it : items) {
    out.push_back(it.min);
    used += it.min;
  }
  long long extra = total - used;
  // Too little room: greedy items shrink below their minimum, last one first and down to zero,
  // while the others keep theirs. Minimums 50, 40 and 30 with the last two greedy and a total of
  // 100 give 50, 40 and 10.
  for (size_t i = items.size(); extra < 0 && i-- > 0;) {
    if (!items[i].greedy) continue;
    long long take = std::min<long long>(-extra, out[i]);
    out[i] -= static_cast<int>(take);
    extra += take;
  }
  if (extra <= 0) return out;
  auto share = [&](auto eligible) {
    // Equal shares, handed out repeatedly so an item that reaches its maximum passes the rest on.
    while (extra > 0) {
      std::vector<size_t> open;
      for (size_t i = 0; i < items.size(); ++i)
        if (eligible(i) && out[i] < items[i].max) open.push_back(i);
      if (open.empty()) return;
      // At least 1, so a remainder smaller than the number of open items is still handed out and
      // the loop ends: 7 over three items gives 2 each, then 1 more to the first.
      long long each = std::max<long long>(1, extra / static_cast<long long>(open.size()));
      for (size_t i : open) {
        if (extra <= 0) break;
        long long give =
            std::min<long long>({each, extra, static_cast<long long>(items[i].max) - out[i]});
        out[i] += static_cast<int>(give);
        extra -= give;
      }
    }
  };
  // Greedy items fill up first and the rest share only what is left, so beside an unbounded spacer
  // a bounded widget stays at its minimum.
  share([&](size_t i) { return items[i].greedy; });
  share([&](size_t) { return true; });
  return out;
}

void LayoutItem::place(LayoutRect rect) {
  rect_ = rect;
  if (kind_ != Kind::Box || children_.empty()) return;
  const bool horizontal = axis_ == Axis::Horizontal;
  const int innerX = rect.x + margins_.left, innerY = rect.y + margins_.top;
  const int innerW = std::max(0, rect.w - margins_.left - margins_.right);
  const int innerH = std::max(0, rect.h - margins_.top - margins_.bottom);
  const int innerAlong = horizontal ? innerW : innerH;
  const int innerAcross = horizontal ? innerH : innerW;

  std::vector<AxisItem> items;
  for (const auto& c : children_) {
    AxisItem a;
    a.min = along(c->minSize(), axis_);
    a.max = c->kind() == Kind::Stretch ? kUnbounded : along(c->maxSize(), axis_);
    a.greedy = c->greedyAlong(axis_);
    items.push_back(a);
  }
  const long long spacingTotal = static_cast<long long>(spacing_) * (children_.size() - 1);
  std::vector<int> lengths =
      distributeLength(items, static_cast<int>(std::max<long long>(0, innerAlong - spacingTotal)));

  int pos = horizontal ? innerX : innerY;
  for (size_t i = 0; i < children_.size(); ++i) {
    LayoutItem& c = *children_[i];
    int crossLen = 0;
    // A child whose minimum exceeds the inner size keeps that minimum and sticks out of the box.
    if (c.kind() != Kind::Stretch)
      crossLen = std::clamp(innerAcross, across(c.minSize(), axis_),
                            std::max(across(c.minSize(), axis_), across(c.maxSize(), axis_)));
    // Rows centre their children vertically, columns align them left: a child 30 high in an inner
    // height of 40 starts 5 down.
    const int crossStart = horizontal ? innerY + (innerAcross - crossLen) / 2 : innerX;
    if (horizontal)
      c.place({pos, crossStart, lengths[i], crossLen});
    else
      c.place({crossStart, pos, crossLen, lengths[i]});
    pos += lengths[i] + spacing_;
  }
}

// Depth first, parent before children, so the first match wins if an id occurs twice.
const LayoutItem* LayoutItem::find(int id) const {
  if (id_ == id) return this;
  for (const auto& c : children_)
    if (const LayoutItem* f = c->find(id)) return f;
  return nullptr;
}

LayoutRect fitIntoWorkArea(LayoutRect window, LayoutRect workArea) {
  // Shrinking comes first: it keeps the upper bound of each clamp below from falling under the
  // lower one. A window 400 wide at x 1800 in a work area from 0 to 1920 moves to 1520.
  window.w = std::min(window.w, workArea.w);
  window.h = std::min(window.h, workArea.h);
  window.x = std::clamp(window.x, workArea.x, workArea.x + workArea.w - window.w);
  window.y = std::clamp(window.y, workArea.y, workArea.y + workArea.h - window.h);
  return window;
}
