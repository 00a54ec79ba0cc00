#pragma once
// A small widget layer over Win32 and GDI, used only inside ui/: top-level windows and modal
// dialogs, containers with box layouts, labels, text fields, list boxes, push buttons, an
// image view, custom-painted widgets with pointer capture, fonts scaled to the monitor's DPI,
// and the queue through which background tasks hand work to the interface thread.
//
// Sizes given to widgets are device-independent units (pixels at 96 DPI); each widget turns
// them into pixels for the DPI of its top-level window, and again after WM_DPICHANGED.
// Every function here runs on the interface thread unless it says otherwise.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/handles_win.h"
#include "ui/layout.h"
#include "ui/looks.h"

namespace ui {

inline COLORREF colorRef(Rgb c) { return RGB(c.r, c.g, c.b); }
int scaled(int dip, UINT dpi);

// The widgets' names for the GDI holders.
using Font = UniqueFont;
using Brush = UniqueBrush;
using Pen = UniquePen;
using Bitmap = UniqueBitmap;
using Icon = UniqueIcon;

// A font by face, point size and weight; made again for each DPI.
struct FontSpec {
  std::wstring face;
  int points = 9;
  bool bold = false;
};
Font makeFont(const FontSpec& spec, UINT dpi);
// The faces of the window and of the standard controls.
FontSpec yaheiFont(int points, bool bold);
FontSpec defaultFont();

Brush solidBrush(Rgb colour);

// A 32-bit top-down DIB section with premultiplied alpha, as AlphaBlend wants, made from a
// straight-alpha image. Null when the section cannot be made.
Bitmap bitmapFromImage(const RgbaImage& image);
// An icon from a straight-alpha image; null on failure.
Icon iconFromImage(const RgbaImage& image);
// Draws a premultiplied bitmap of w x h pixels stretched into dst, with its alpha.
void drawAlphaBitmap(HDC dc, HBITMAP bitmap, int w, int h, RECT dst);

class Window;

// The window procedure of every window of our own class.
LRESULT CALLBACK widgetProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// Where the toolkit reports what a window procedure or a queued action threw, one message a
// call; such messages are dropped until it is set. Set it before the first window is made.
void setFaultLog(std::function<void(std::string_view message)> log);

// Runs queued actions on the interface thread, in the order they were queued. post() may be
// called from any thread; after close() actions are dropped.
class UiQueue {
 public:
  static constexpr UINT kMessage = WM_APP + 1;
  void attach(HWND hwnd);
  void close();
  bool post(std::function<void()> action);
  // Called by the window on kMessage: runs every action queued so far.
  void drain();

 private:
  std::mutex mu_;  // guards hwnd_ and actions_
  HWND hwnd_ = nullptr;
  std::deque<std::function<void()>> actions_;
};

// Any window of ours or a standard control we created. The object owns its window: the
// destructor destroys it.
class Widget {
 public:
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  HWND hwnd() const { return hwnd_; }
  Window* topLevel() const { return top_; }
  UINT dpi() const;

  // Size limits in pixels at the current DPI.
  virtual LayoutSize minSize() const = 0;
  virtual LayoutSize maxSize() const { return minSize(); }

  // Fonts and sizes are made again for the new DPI.
  virtual void dpiChanged() {}
  // A notification of a standard control (WM_COMMAND's code).
  virtual void command(int /*code*/) {}
  // Text colour and background for a standard control; false keeps the system's.
  virtual bool controlColours(COLORREF& /*text*/, HBRUSH& /*background*/) { return false; }
  // Messages for windows of our own class; return true when handled.
  virtual bool handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);

  void setEnabled(bool enabled) { EnableWindow(hwnd_, enabled); }
  // Hiding does not take a widget out of its container's layout: leave it out there too.
  void setVisible(bool visible) { ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE); }

 protected:
  Widget() = default;
  // A child window of our own class (a custom-painted widget or a container).
  Error createChild(Widget& parent, DWORD style = 0, DWORD exStyle = 0);
  // A standard control (EDIT, LISTBOX, BUTTON) as a child.
  Error createControl(Widget& parent, const wchar_t* className, const std::wstring& text,
                      DWORD style, DWORD exStyle = 0);
  void attachTo(HWND hwnd, Window* top);

  HWND hwnd_ = nullptr;
  Window* top_ = nullptr;

  friend LRESULT CALLBACK widgetProc(HWND, UINT, WPARAM, LPARAM);
  friend class Window;
};

// The widget behind a window handle of ours, or null.
Widget* widgetOf(HWND hwnd);

// A window with a box layout of child widgets. Its children are placed when it is resized.
class Container : public Widget {
 public:
  static Result<std::unique_ptr<Container>> create(Widget& parent, Rgb background);

  // The layout: a box (margins and spacing in device-independent units) of widgets, spacers
  // and nested boxes. Build with box(), then add().
  struct Node {
    enum class Kind { Widget, Stretch, Box } kind = Kind::Box;
    LayoutItem::Axis axis = LayoutItem::Axis::Vertical;
    Margins margins;
    int spacing = 0;
    Widget* widget = nullptr;
    std::vector<Node> children;
  };
  static Node vbox(Margins margins, int spacing) {
    return {Node::Kind::Box, LayoutItem::Axis::Vertical, margins, spacing};
  }
  static Node hbox(Margins margins, int spacing) {
    return {Node::Kind::Box, LayoutItem::Axis::Horizontal, margins, spacing};
  }
  static Node item(Widget& w) {
    Node n{Node::Kind::Widget};
    n.widget = &w;
    return n;
  }
  static Node stretch() { return Node{Node::Kind::Stretch}; }

  void setLayout(Node root);
  // Places the children again (after a size change).
  void relayout();
  // After a child's size limits changed: every container from the top-level window down to
  // this one places its children again.
  void relayoutWithAncestors();
  // Called for pointer moves over the container's own background.
  void setOnMouseMove(std::function<void()> handler) { onMouseMove_ = std::move(handler); }

  LayoutSize minSize() const override;
  LayoutSize maxSize() const override;
  bool handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;
  Rgb background() const { return background_; }

 protected:
  Container() = default;
  std::unique_ptr<LayoutItem> buildLayout() const;
  bool handleContainerMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);

  Rgb background_ = kWindowBackground;
  Brush backgroundBrush_;
  Node layout_;
  std::function<void()> onMouseMove_;
};

// A top-level window (the main window) or a modal dialog owned by one. Fixed size: its outer
// size is set once and kept by WM_GETMINMAXINFO, cut to the monitor's work area when it is
// larger (the layout's greedy rows, the log view, give up what is missing).
class Window : public Container {
 public:
  // owner null: a main window; otherwise a dialog owned by owner.
  static Result<std::unique_ptr<Window>> create(Window* owner, const std::wstring& title,
                                                Rgb background);

  void setTitle(const std::string& title);
  // The outer size in device-independent units, also used as minimum and maximum.
  void setFixedSize(int w, int h);
  void setIcon(Icon big, Icon small);
  void show();
  // Out of sight (to the notification area), and back in front of every other window.
  void hide() { ShowWindow(hwnd_, SW_HIDE); }
  void raise();
  // Shown, not minimised, and it (or a dialog it owns) is the foreground window.
  bool inFront() const;
  // Closes a main window for good: the closing handler runs, then the window goes.
  void quit();
  // Runs a modal loop until endModal() (a dialog; the owner is disabled meanwhile).
  void runModal();
  void endModal() { modalDone_ = true; }
  bool modalRunning() const { return modalRunning_; }
  // A dialog or a task-modal box holds this window disabled.
  bool modalChildRunning() const { return !IsWindowEnabled(hwnd_); }
  // Runs the main message loop until the window is destroyed.
  int runMessageLoop();

  void setOnClose(std::function<void()> handler) { onClose_ = std::move(handler); }
  // Asked first when the user closes a main window (✖, Alt+F4): true keeps the window, which
  // the handler has hidden; the closing handler then does not run.
  void setKeepOnClose(std::function<bool()> handler) { keepOnClose_ = std::move(handler); }
  // A dialog's confirmation, run by Enter (Esc closes the dialog as cancelled).
  void setOnAccept(std::function<void()> handler) { onAccept_ = std::move(handler); }
  // Runs on the window's thread when the system has woken from sleep.
  void setOnResume(std::function<void()> handler) { onResume_ = std::move(handler); }
  // Runs on the window's thread when Windows ends the user's session (log off, restart, shut
  // down), while the system waits under a reason this window gives; the process ends once it
  // returns, so it must be done within a few seconds.
  void setOnEndSession(std::function<void()> handler) { onEndSession_ = std::move(handler); }
  UINT currentDpi() const { return dpi_; }
  UiQueue& queue() { return *queue_; }
  std::shared_ptr<UiQueue> sharedQueue() { return queue_; }

  bool handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;

 private:
  Window() = default;
  void registerWidget(Widget* w) { widgets_.push_back(w); }
  void unregisterWidget(Widget* w);
  // Sets the fixed size, cut to the work area of the window's monitor (or of the monitor of
  // `suggested`, the rectangle of a DPI change) and moved inside it.
  void applyFixedSize(const RECT* suggested = nullptr);

  Window* owner_ = nullptr;
  UINT dpi_ = 96;
  int fixedW_ = 0, fixedH_ = 0;
  int outerW_ = 0, outerH_ = 0;  // the outer size in pixels after the work-area cut
  Icon iconBig_, iconSmall_;
  bool modalDone_ = false;
  bool modalRunning_ = false;
  std::function<void()> onClose_;
  std::function<bool()> keepOnClose_;
  std::function<void()> onAccept_;
  std::function<void()> onResume_;
  std::function<void()> onEndSession_;
  HWND lastFocus_ = nullptr;  // the child that had the focus when the window was deactivated
  std::shared_ptr<UiQueue> queue_ = std::make_shared<UiQueue>();
  std::vector<Widget*> widgets_;  // every widget of this window, for DPI changes

  friend class Widget;
};

// A custom-painted widget: double-buffered painting and pointer events in client pixels. The
// pointer is captured while the left button is held down on it.
class CustomWidget : public Widget {
 public:
  // Asks for a repaint; safe from any thread.
  void repaint() const;

  bool handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) override;

 protected:
  CustomWidget() = default;
  // focusable: in the Tab order; Space and Enter then press it (keyPress) and paint() shows a
  // focus ring while focused().
  Error createCustom(Widget& parent, bool handCursor, bool focusable = false);
  virtual void paint(HDC dc, RECT client) = 0;
  virtual void keyPress() {}
  bool focused() const { return focused_; }
  // The window text screen readers announce; safe from any thread (set on the widget's own).
  void setAccessibleName(const std::wstring& name);
  virtual void mouseMove(int /*x*/, int /*y*/) {}
  // button: MK_LBUTTON, MK_RBUTTON or MK_MBUTTON; keys: the wParam of the message.
  virtual void buttonDown(int /*button*/, WPARAM /*keys*/, int /*x*/, int /*y*/) {}
  virtual void buttonUp(int /*button*/, int /*x*/, int /*y*/) {}
  // Lets pointer input through to the window below (a label over a row).
  bool transparentToPointer_ = false;

 private:
  static constexpr UINT kNameChanged = WM_APP + 2;
  bool handCursor_ = false;
  bool focusable_ = false;
  bool focused_ = false;
  std::mutex nameMu_;  // guards name_
  std::wstring name_;
};

// Fixed-size text in a font and colour, measured to fit; transparent to the pointer.
class Label : public CustomWidget {
 public:
  static Result<std::unique_ptr<Label>> create(Container& parent, const std::string& text,
                                               FontSpec font, Rgb colour, int minWidthDip = 0);
  void setText(const std::string& text);
  void setColour(Rgb colour);
  LayoutSize minSize() const override;
  void dpiChanged() override;

 private:
  void paint(HDC dc, RECT client) override;
  Container* parent_ = nullptr;
  std::wstring text_;
  FontSpec fontSpec_;
  Font font_;
  Rgb colour_;
  int minWidthDip_ = 0;
};

// An image shown scaled down to fit and centred, in a fixed box.
class ImageView : public CustomWidget {
 public:
  static Result<std::unique_ptr<ImageView>> create(Container& parent, const RgbaImage& image,
                                                   int wDip, int hDip);
  LayoutSize minSize() const override;

 private:
  void paint(HDC dc, RECT client) override;
  Bitmap bitmap_;
  int imageW_ = 0, imageH_ = 0;
  int wDip_ = 0, hDip_ = 0;
  Rgb background_;
};

// A single-line text field (optionally masked) or the multi-line read-only log view.
class TextField : public Widget {
 public:
  enum class Kind { SingleLine, Password, LogView };
  static Result<std::unique_ptr<TextField>> create(Container& parent, Kind kind,
                                                   const std::string& text, int minWidthDip = 0,
                                                   int minHeightDip = 0);
  std::string text() const;
  void setText(const std::string& text);
  void selectAll() { SendMessageW(hwnd_, EM_SETSEL, 0, -1); }
  // The log view's way of showing new text: caret at the end, scrolled to the bottom.
  void setTextScrolledToEnd(const std::string& text);
  // A grey hint shown while the field is empty, also while it has the focus; typing replaces it.
  void setCueBanner(const std::string& text);
  void setTextColour(Rgb colour) { textColour_ = colourRef(colour), hasTextColour_ = true; }
  void setOnChange(std::function<void()> handler) { onChange_ = std::move(handler); }

  LayoutSize minSize() const override;
  LayoutSize maxSize() const override;
  void dpiChanged() override;
  void command(int code) override;
  bool controlColours(COLORREF& text, HBRUSH& background) override;

 private:
  static COLORREF colourRef(Rgb c) { return colorRef(c); }
  Kind kind_ = Kind::SingleLine;
  Font font_;
  int minWidthDip_ = 0, minHeightDip_ = 0;
  bool hasTextColour_ = false;
  COLORREF textColour_ = 0;
  std::function<void()> onChange_;
};

// A single-selection list box.
class ListBox : public Widget {
 public:
  static Result<std::unique_ptr<ListBox>> create(Container& parent, int minWidthDip = 0);
  // Replaces every row (the list's model).
  void setItems(const std::vector<std::string>& labels);
  int currentIndex() const;  // -1: none
  void setCurrentIndex(int index);
  void setOnSelectionChanged(std::function<void()> handler) {
    onSelectionChanged_ = std::move(handler);
  }

  LayoutSize minSize() const override;
  LayoutSize maxSize() const override { return {kUnbounded, kUnbounded}; }
  void dpiChanged() override;
  void command(int code) override;

 private:
  Font font_;
  int minWidthDip_ = 0;
  std::function<void()> onSelectionChanged_;
};

// A standard check box with its text beside it.
class CheckBox : public Widget {
 public:
  static Result<std::unique_ptr<CheckBox>> create(Container& parent, const std::string& text,
                                                  bool checked);
  bool checked() const;
  LayoutSize minSize() const override;
  void dpiChanged() override;

 private:
  Font font_;
  std::wstring text_;
};

// A standard push button.
class PushButton : public Widget {
 public:
  // isDefault: the dialog's accepting button, drawn with the default border (Enter presses it).
  static Result<std::unique_ptr<PushButton>> create(Container& parent, const std::string& text,
                                                    std::function<void()> onClick,
                                                    bool isDefault = false);
  LayoutSize minSize() const override;
  void dpiChanged() override;
  void command(int code) override;

 private:
  Font font_;
  std::wstring text_;
  std::function<void()> onClick_;
};

}  // namespace ui
