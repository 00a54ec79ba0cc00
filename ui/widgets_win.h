#pragma once
// The window's two custom-painted controls: the round power button and the pill button, and
// the shared tracking of which of them the pointer is over.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ui/toolkit_win.h"

namespace ui {

class powerWidget : public CustomWidget {
 public:
  // A 240 x 240 widget in parent with the hand cursor; fails only when its window cannot be made.
  static Result<std::unique_ptr<powerWidget>> newPowerWidget(Container& parent);
  ~powerWidget() override;

  // Any thread. blocked: idle, with the block of a line that went down still in place.
  void SetState(bool connected, bool busy, bool blocked = false);
  void setOnClick(std::function<void()> action);
  // For tests and the window: the flags as painted next.
  struct Flags {
    bool connected, busy, hover, pressed, blocked;
  };
  Flags flags();

  LayoutSize minSize() const override;

 private:
  powerWidget() = default;
  void paint(HDC dc, RECT client) override;
  void mouseMove(int x, int y) override;
  void buttonDown(int button, WPARAM keys, int x, int y) override;
  void buttonUp(int button, int x, int y) override;
  void keyPress() override;
  void dpiChanged() override;
  void clearHover();
  // The main text and caption, for screen readers.
  void nameForState();

  std::mutex mu_;  // guards the six fields below
  bool connected_ = false;
  bool busy_ = false;
  bool blocked_ = false;
  bool hover_ = false;
  bool pressed_ = false;
  std::function<void()> onClick_;

  Font font_, subFont_;
  Brush brushBg_;
  // The ring of each colour shown so far, at ringSize_ pixels; the focus ring.
  HBITMAP ringBitmap(Rgb colour, int size);
  std::vector<std::pair<Rgb, Bitmap>> rings_;
  int ringSize_ = 0;
  Bitmap focusRing_;
  int focusRingSize_ = 0;
  // Every kind of disc at discSize_ pixels.
  void makeDiscs(int size);
  Bitmap discs_[std::size(kAllDiscKinds)];
  int discSize_ = 0;

  friend void onPowerHoverLeave();
};

// The hovered power button loses its hover look (called when the pointer reaches a watched row).
void onPowerHoverLeave();

class pillButton : public CustomWidget {
 public:
  static Result<std::unique_ptr<pillButton>> newPillButton(Container& parent,
                                                           const std::string& text, int kind,
                                                           int widthDip, int heightDip,
                                                           std::function<void()> onClick = nullptr);
  ~pillButton() override;

  void SetText(const std::string& text);          // any thread
  void SetOnClick(std::function<void()> action);  // any thread
  void SetEnabled(bool enabled);                  // interface thread
  bool isEnabled();

  LayoutSize minSize() const override;

 private:
  pillButton() = default;
  void paint(HDC dc, RECT client) override;
  void mouseMove(int x, int y) override;
  void buttonDown(int button, WPARAM keys, int x, int y) override;
  void buttonUp(int button, int x, int y) override;
  void keyPress() override;
  void dpiChanged() override;

  std::mutex mu_;  // guards the six fields below
  std::wstring text_;
  int kind_ = pillGhost;
  bool enabled_ = true;
  bool hover_ = false;
  bool pressed_ = false;
  std::function<void()> onClick_;

  int widthDip_ = 0, heightDip_ = 0;
  Font font_;
  Brush bg_;

  friend void setHoverPill(pillButton*);
  friend void clearHoverPill();
};

void setHoverPill(pillButton* pill);
void clearHoverPill();
// Pointer moves over the container's own background end the hover of pills and power button.
void watchHoverLeave(Container& container);

}  // namespace ui
