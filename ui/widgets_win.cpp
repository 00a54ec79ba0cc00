#include "ui/widgets_win.h"

#include "base/utf.h"

namespace ui {

namespace {

// The controls under the pointer. Touched on the interface thread only.
powerWidget* hoveredPower = nullptr;
pillButton* hoveredPill = nullptr;

// The keyboard focus ring's width: two pixels at 100 %, more at higher scaling.
double focusWidth(UINT dpi) { return std::max(2.0, 2.0 * dpi / 96); }

void drawCentredText(HDC dc, HFONT font, Rgb colour, const wchar_t* text, RECT box, UINT vertical) {
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, colorRef(colour));
  // DT_VCENTER takes effect only together with DT_SINGLELINE. DT_NOPREFIX shows an ampersand as
  // itself instead of underlining the next letter.
  DrawTextW(dc, text, -1, &box, DT_SINGLELINE | DT_CENTER | DT_NOPREFIX | vertical);
  SelectObject(dc, old);
}

}  // namespace

// ---- power button ----

Result<std::unique_ptr<powerWidget>> powerWidget::newPowerWidget(Container& parent) {
  std::unique_ptr<powerWidget> w(new powerWidget());
  w->brushBg_ = solidBrush(kWindowBackground);
  w->makeDiscs(kDiscBitmapSize);
  TRY(w->createCustom(parent, true, true));
  w->dpiChanged();
  w->nameForState();
  return w;
}

// Slot i holds the disc of kAllDiscKinds[i]; paint() searches that same array to turn a look into
// an index, so the order must match.
void powerWidget::makeDiscs(int size) {
  for (size_t i = 0; i < std::size(kAllDiscKinds); ++i) {
    const DiscColours c = discColours(kAllDiscKinds[i]);
    // A disc that cannot be made is left out of the painting; the rest still shows.
    discs_[i] = bitmapFromImage(makeDiscPixels(size, c.top, c.bottom));
  }
  discSize_ = size;
}

powerWidget::~powerWidget() {
  // Without this the next onPowerHoverLeave would call clearHover on a destroyed widget.
  if (hoveredPower == this) hoveredPower = nullptr;
}

// Only the fonts are remade here; the discs follow in paint() once the geometry gives another
// radius.
void powerWidget::dpiChanged() {
  font_ = makeFont(yaheiFont(20, true), dpi());
  subFont_ = makeFont(yaheiFont(10, false), dpi());
}

LayoutSize powerWidget::minSize() const { return {scaled(240, dpi()), scaled(240, dpi())}; }

void powerWidget::SetState(bool connected, bool busy, bool blocked) {
  {
    std::lock_guard lock(mu_);
    connected_ = connected;
    busy_ = busy;
    blocked_ = blocked;
  }
  nameForState();
  repaint();
}

void powerWidget::nameForState() {
  const Flags f = flags();
  const PowerLook look = powerLook(f.connected, f.busy, false, false, f.blocked);
  const std::string text = look.text == std::string("…") ? "处理中" : look.text;
  setAccessibleName(widen(f.busy ? text : text + "，" + look.caption));
}

void powerWidget::keyPress() {
  bool busy;
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    busy = busy_;
    action = onClick_;
  }
  if (!busy && action) action();
}

void powerWidget::setOnClick(std::function<void()> action) {
  std::lock_guard lock(mu_);
  onClick_ = std::move(action);
}

powerWidget::Flags powerWidget::flags() {
  std::lock_guard lock(mu_);
  return {connected_, busy_, hover_, pressed_, blocked_};
}

void powerWidget::paint(HDC dc, RECT client) {
  const int W = client.right, H = client.bottom;
  if (W <= 0 || H <= 0) return;
  FillRect(dc, &client, brushBg_.get());
  const Flags f = flags();
  const PowerLook look = powerLook(f.connected, f.busy, f.hover, f.pressed, f.blocked);
  const PowerGeometry g = powerGeometry(0, 0, W, H);

  // The ring anti-aliased as the disc is, made at its shown size once per colour and size.
  const int ringSize = 2 * g.ringRadius;
  const RECT ringBox{g.cx - g.ringRadius, g.cy - g.ringRadius, g.cx + g.ringRadius,
                     g.cy + g.ringRadius};
  drawAlphaBitmap(dc, ringBitmap(look.ring, ringSize), ringSize, ringSize, ringBox);

  const RECT disc{g.cx - g.discRadius, g.cy - g.discRadius, g.cx + g.discRadius,
                  g.cy + g.discRadius};
  // Drawn at the size it is shown, never stretched: a stretched disc has stair-stepped edges
  // at any scaling above 100 %. Made again only when the size changes (a new DPI).
  if (2 * g.discRadius != discSize_) makeDiscs(2 * g.discRadius);
  size_t index = 0;
  while (kAllDiscKinds[index] != look.disc) ++index;
  drawAlphaBitmap(dc, discs_[index].get(), discSize_, discSize_, disc);

  drawCentredText(dc, font_.get(), {255, 255, 255}, widen(look.text).c_str(), disc, DT_VCENTER);
  const RECT caption{0, g.captionTop, W, g.captionTop + scaled(kPowerCaptionHeight, dpi())};
  drawCentredText(dc, subFont_.get(), kCaptionGrey, widen(look.caption).c_str(), caption, DT_TOP);
  if (focused()) {
    if (!focusRing_ || focusRingSize_ != ringSize) {
      focusRing_ = bitmapFromImage(makeRingPixels(ringSize, kFocusRing, focusWidth(dpi())));
      focusRingSize_ = ringSize;
    }
    drawAlphaBitmap(dc, focusRing_.get(), ringSize, ringSize, ringBox);
  }
}

HBITMAP powerWidget::ringBitmap(Rgb colour, int size) {
  if (size != ringSize_) {
    rings_.clear();
    ringSize_ = size;
  }
  for (const auto& [c, bitmap] : rings_)
    if (c == colour) return bitmap.get();
  rings_.emplace_back(colour, bitmapFromImage(makeDiscPixels(size, colour, colour)));
  return rings_.back().second.get();
}

void powerWidget::mouseMove(int, int) {
  bool was;
  {
    std::lock_guard lock(mu_);
    was = hover_;
    hover_ = true;
  }
  hoveredPower = this;
  // Further moves inside the widget change nothing visible, so only the first one repaints.
  if (!was) repaint();
}

void powerWidget::buttonDown(int button, WPARAM keys, int, int) {
  // The mask keeps the mouse button bits and drops Shift and Ctrl. A left press alone gives
  // MK_LBUTTON and passes; with the right button also held the result is MK_LBUTTON | MK_RBUTTON,
  // and the press is ignored.
  if (button != MK_LBUTTON ||
      (keys & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON | MK_XBUTTON1 | MK_XBUTTON2)) != MK_LBUTTON)
    return;
  {
    std::lock_guard lock(mu_);
    pressed_ = true;
  }
  repaint();
}

void powerWidget::buttonUp(int button, int, int) {
  if (button != MK_LBUTTON) return;
  bool busy;
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    pressed_ = false;
    busy = busy_;
    // A copy, so that setOnClick, called by another thread or by the action itself, cannot destroy
    // the function while it runs.
    action = onClick_;
  }
  repaint();
  // Wherever the release lands: the pointer was captured at the press.
  if (!busy && action) action();
}

void powerWidget::clearHover() {
  {
    std::lock_guard lock(mu_);
    hover_ = false;
  }
  repaint();
}

void onPowerHoverLeave() {
  if (!hoveredPower) return;
  powerWidget* w = hoveredPower;
  // Cleared first, so later moves over the background return at once without another repaint.
  hoveredPower = nullptr;
  w->clearHover();
}

// ---- pill button ----

Result<std::unique_ptr<pillButton>> pillButton::newPillButton(Container& parent,
                                                              const std::string& text, int kind,
                                                              int widthDip, int heightDip,
                                                              std::function<void()> onClick) {
  std::unique_ptr<pillButton> p(new pillButton());
  p->text_ = widen(text);
  p->kind_ = kind;
  p->onClick_ = std::move(onClick);
  p->widthDip_ = widthDip;
  p->heightDip_ = heightDip;
  p->bg_ = solidBrush(kWindowBackground);
  TRY(p->createCustom(parent, true, true));
  p->dpiChanged();
  p->setAccessibleName(p->text_);
  return p;
}

pillButton::~pillButton() {
  if (hoveredPill == this) hoveredPill = nullptr;
}

void pillButton::dpiChanged() { font_ = makeFont(yaheiFont(10, false), dpi()); }

LayoutSize pillButton::minSize() const {
  return {scaled(widthDip_, dpi()), scaled(heightDip_, dpi())};
}

void pillButton::SetText(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    text_ = widen(text);
  }
  setAccessibleName(widen(text));
  repaint();
}

void pillButton::keyPress() {
  bool enabled;
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    enabled = enabled_;
    action = onClick_;
  }
  if (enabled && action) action();
}

void pillButton::SetOnClick(std::function<void()> action) {
  std::lock_guard lock(mu_);
  onClick_ = std::move(action);
}

void pillButton::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
  }
  // Windows sends no mouse input to a disabled window. enabled_ repeats the state for the painted
  // look and for the checks in buttonDown and buttonUp.
  EnableWindow(hwnd_, enabled);
  repaint();
}

bool pillButton::isEnabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

void pillButton::paint(HDC dc, RECT client) {
  const int W = client.right, H = client.bottom;
  if (W <= 0 || H <= 0) return;
  FillRect(dc, &client, bg_.get());
  std::wstring text;
  bool hover, pressed, enabled;
  int kind;
  {
    std::lock_guard lock(mu_);
    text = text_;
    hover = hover_;
    pressed = pressed_;
    kind = kind_;
    enabled = enabled_;
  }
  const PillLook look = pillLook(kind, enabled, hover, pressed);
  // Anti-aliased shape and outline over the window's background; the focus ring takes the
  // outline's place.
  const bool ring = focused() && enabled;
  const RgbaImage shape =
      ring ? makePillPixels(W, H, look.fill, kFocusRing, focusWidth(dpi()))
           : makePillPixels(W, H, look.fill, look.border, std::max(1.0, dpi() / 96.0));
  Bitmap bitmap = bitmapFromImage(shape);
  drawAlphaBitmap(dc, bitmap.get(), W, H, client);
  drawCentredText(dc, font_.get(), look.text, text.c_str(), client, DT_VCENTER);
}

void pillButton::mouseMove(int, int) {
  {
    std::lock_guard lock(mu_);
    hover_ = true;
  }
  // Called with mu_ released: it locks the previously hovered pill, so two pill locks are never
  // held together.
  setHoverPill(this);
  repaint();
}

void pillButton::buttonDown(int button, WPARAM keys, int, int) {
  if (button != MK_LBUTTON ||
      (keys & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON | MK_XBUTTON1 | MK_XBUTTON2)) != MK_LBUTTON)
    return;
  if (!isEnabled()) return;
  {
    std::lock_guard lock(mu_);
    pressed_ = true;
  }
  repaint();
}

void pillButton::buttonUp(int button, int x, int y) {
  if (button != MK_LBUTTON) return;
  bool wasPressed, enabled;
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    wasPressed = pressed_;
    pressed_ = false;
    enabled = enabled_;
    action = onClick_;
  }
  repaint();
  RECT rc;
  GetClientRect(hwnd_, &rc);
  // In a client area 100 wide, x = 99 is inside and x = 100 is not. A release outside clears
  // pressed_ but runs no action, so the user can cancel a press by sliding off.
  const bool inside = x >= 0 && y >= 0 && x < rc.right && y < rc.bottom;
  if (wasPressed && enabled && inside && action) action();
}

void setHoverPill(pillButton* pill) {
  // Moves within one pill end here. Going on would treat that pill as the previous one and clear
  // the hover_ that mouseMove has just set.
  if (hoveredPill == pill) return;
  pillButton* previous = hoveredPill;
  hoveredPill = pill;
  if (previous) {
    {
      std::lock_guard lock(previous->mu_);
      previous->hover_ = false;
    }
    previous->repaint();
  }
}

void clearHoverPill() {
  if (!hoveredPill) return;
  pillButton* pill = hoveredPill;
  hoveredPill = nullptr;
  {
    std::lock_guard lock(pill->mu_);
    pill->hover_ = false;
  }
  pill->repaint();
}

void watchHoverLeave(Container& container) {
  // The handler captures nothing and works through the file-wide pointers, which the destructors
  // reset, so it may outlive the buttons.
  container.setOnMouseMove([] {
    clearHoverPill();
    onPowerHoverLeave();
  });
}

}  // namespace ui
