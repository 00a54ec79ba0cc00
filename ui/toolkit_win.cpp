/*
 * Wraps Win32 windows and controls in C++ objects and lays them out in units of 96 DPI. widgetProc
 * finds the object behind a window and calls its virtual handle; containers pass the notifications
 * and colour requests of system controls back to the child object. Creation keeps one order: the
 * window, then attachTo, which records the handle and the top-level window, then the fonts, which
 * need that window's DPI. Other threads hand work over through UiQueue, which the window drains on
 * a message of its own. A DPI change renews fonts, then the outer size, then the layouts.
 */
#include "ui/toolkit_win.h"

#include <windowsx.h>
// After windows.h, which windowsx.h brings.
#include <commctrl.h>

#include <algorithm>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/system_error.h"

namespace ui {

namespace {

const wchar_t kWidgetClass[] = L"NorvaneWidget";
const wchar_t kWindowClass[] = L"NorvaneWindow";
// System controls such as EDIT keep their own window procedure, so the Widget pointer hangs on a
// property, which works for a window of any class. Windows of the toolkit's own classes hold it in
// GWLP_USERDATA as well, for widgetProc.
const wchar_t kWidgetProp[] = L"NorvaneWidget";

HINSTANCE instance() { return GetModuleHandleW(nullptr); }

// A static inside the function is built on first use, so the order in which global objects are
// initialised does not matter. It stays empty, and faults are dropped, until setFaultLog fills it.
std::function<void(std::string_view)>& faultLog() {
  static std::function<void(std::string_view)> log;
  return log;
}

void reportFault(const std::string& message) {
  if (faultLog()) faultLog()(message);
}

// Registers both classes on the first call and keeps the outcome: a failure is not retried, and
// later callers get the same false.
bool registerClasses() {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = widgetProc;
    wc.hInstance = instance();
    wc.hCursor = nullptr;  // WM_SETCURSOR decides
    wc.lpszClassName = kWidgetClass;
    wc.style = CS_DBLCLKS;
    bool ok = RegisterClassExW(&wc) != 0;
    wc.lpszClassName = kWindowClass;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The call stands before "&& ok" so that this class is registered even when the first one
    // failed.
    ok = RegisterClassExW(&wc) != 0 && ok;
    return ok;
  }();
  return registered;
}

// The DPI a new top-level window will get: that of the primary monitor.
UINT systemDpi() {
  UniqueScreenDc dc(GetDC(nullptr));
  UINT dpi = dc ? static_cast<UINT>(GetDeviceCaps(dc.get(), LOGPIXELSY)) : 96;
  // A zero must not get out: defaultFont divides by this value.
  return dpi ? dpi : 96;
}

// Functions newer than Windows 7 are looked up when first needed, never imported: the loader
// would refuse to start the program on a system that lacks one.
template <class F>
F systemFunction(const wchar_t* module, const char* name) {
  // GetModuleHandleW finds a module that is already loaded; only otherwise is it loaded. What is
  // loaded here is not freed, so the pointers windowDpi keeps in its statics stay valid.
  HMODULE m = GetModuleHandleW(module);
  // Only System32 is searched; Windows 7 without the search-flags update refuses the flag and
  // the function counts as missing.
  if (!m) m = LoadLibraryExW(module, nullptr, 0x800 /* LOAD_LIBRARY_SEARCH_SYSTEM32 */);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// The window's DPI: GetDpiForWindow (Windows 10 1607), else its monitor's effective DPI
// (GetDpiForMonitor, Windows 8.1), else the system DPI (Windows 7, 8).
UINT windowDpi(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  // Looked up once per process; a null result is remembered too, and the next source is tried on
  // each call.
  static const auto forWindow = systemFunction<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (forWindow)
    if (UINT dpi = forWindow(hwnd)) return dpi;
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static const auto forMonitor =
      systemFunction<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
  UINT x = 0, y = 0;
  if (forMonitor &&
      SUCCEEDED(forMonitor(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), 0, &x, &y)) && y)
    return y;
  return systemDpi();
}

// Pixel size of one line of text in font. An empty text is measured as a blank: it reports width 0
// but keeps the height of a line, so a row does not shrink when its label is emptied.
LayoutSize measureText(HFONT font, const std::wstring& text) {
  UniqueScreenDc dc(GetDC(nullptr));
  HGDIOBJ old = SelectObject(dc.get(), font);
  RECT r{0, 0, 0, 0};
  const wchar_t* s = text.empty() ? L" " : text.c_str();
  DrawTextW(dc.get(), s, -1, &r, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc.get(), &tm);
  // The font must leave the DC before its owner deletes it.
  SelectObject(dc.get(), old);
  return {text.empty() ? 0 : static_cast<int>(r.right - r.left),
          std::max<int>(r.bottom - r.top, tm.tmHeight)};
}

}  // namespace

// kUnbounded passes through unchanged, since scaling would turn "no limit" into an ordinary number
// or overflow. MulDiv rounds to nearest: 13 at 144 DPI is 19.5 and gives 20.
int scaled(int dip, UINT dpi) {
  if (dip >= kUnbounded) return kUnbounded;
  return MulDiv(dip, static_cast<int>(dpi), 96);
}

// A point is 1/72 inch, so 9 points are 12 pixels at 96 DPI and 18 at 144. The minus sign asks for
// that character height; a positive value would mean the cell height, which includes the internal
// leading.
Font makeFont(const FontSpec& spec, UINT dpi) {
  return Font(CreateFontW(-MulDiv(spec.points, static_cast<int>(dpi), 72), 0, 0, 0,
                          spec.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                          DEFAULT_PITCH | FF_DONTCARE, spec.face.c_str()));
}

FontSpec yaheiFont(int points, bool bold) { return {L"Microsoft YaHei", points, bold}; }
FontSpec defaultFont() {
  // The system's message font, the one Windows draws its own dialogs in (Microsoft YaHei UI
  // 9 pt on a Chinese system), read once; sized again for each DPI like every other font.
  static const FontSpec spec = [] {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0) &&
        metrics.lfMessageFont.lfFaceName[0] && metrics.lfMessageFont.lfHeight != 0) {
      const LOGFONTW& f = metrics.lfMessageFont;
      // The height is in pixels of the system DPI, which the call answers for.
      const int pixels = f.lfHeight < 0 ? -f.lfHeight : f.lfHeight;
      // Turned back into points so that makeFont can size it for any DPI: 12 pixels at 96 DPI are
      // 9 points. Nothing below 8 comes out.
      const int points = std::max(8, MulDiv(pixels, 72, static_cast<int>(systemDpi())));
      return FontSpec{f.lfFaceName, points, f.lfWeight >= FW_BOLD};
    }
    // Taken when the call fails or reports no face name or a zero height.
    return FontSpec{L"Microsoft YaHei UI", 9, false};
  }();
  return spec;
}

Brush solidBrush(Rgb colour) { return Brush(CreateSolidBrush(colorRef(colour))); }

// Copies the image into a 32-bit bitmap with each colour multiplied by its alpha, the form
// AlphaBlend expects. R, G, B, A becomes B, G, R, A: the pixel (200, 100, 50, 128) is stored as
// (25, 50, 100, 128). The pixel vector must hold width * height * 4 bytes. An empty image or a
// failed creation gives an empty Bitmap.
Bitmap bitmapFromImage(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0) return {};
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = image.width;
  bi.bmiHeader.biHeight = -image.height;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  Bitmap bitmap(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap || !bits) return {};
  // bits points into memory that belongs to the bitmap and goes with it. Rows of 32-bit pixels
  // need no padding, so one index runs through the whole image.
  auto* out = static_cast<std::uint8_t*>(bits);
  const size_t count = static_cast<size_t>(image.width) * image.height;
  for (size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &image.pixels[i * 4];
    const unsigned a = p[3];
    out[i * 4 + 0] = static_cast<std::uint8_t>(p[2] * a / 255);  // B
    out[i * 4 + 1] = static_cast<std::uint8_t>(p[1] * a / 255);  // G
    out[i * 4 + 2] = static_cast<std::uint8_t>(p[0] * a / 255);  // R
    out[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  GdiFlush();
  return bitmap;
}

// Swaps red and blue like bitmapFromImage but leaves the colours unmultiplied. Gives an empty Icon
// for an empty image or when a GDI call fails.
Icon iconFromImage(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0) return {};
  // Icons take straight alpha in a 32-bit colour bitmap; the mask is unused but required.
  BITMAPV5HEADER bh{};
  bh.bV5Size = sizeof bh;
  bh.bV5Width = image.width;
  bh.bV5Height = -image.height;
  bh.bV5Planes = 1;
  bh.bV5BitCount = 32;
  // The masks name the alpha byte explicitly; the plain BITMAPINFOHEADER has no field for it.
  bh.bV5Compression = BI_BITFIELDS;
  bh.bV5RedMask = 0x00FF0000;
  bh.bV5GreenMask = 0x0000FF00;
  bh.bV5BlueMask = 0x000000FF;
  bh.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  Bitmap colour;
  {
    UniqueScreenDc dc(GetDC(nullptr));
    colour.reset(CreateDIBSection(dc.get(), reinterpret_cast<BITMAPINFO*>(&bh), DIB_RGB_COLORS,
                                  &bits, nullptr, 0));
  }
  if (!colour || !bits) return {};
  auto* out = static_cast<std::uint8_t*>(bits);
  const size_t count = static_cast<size_t>(image.width) * image.height;
  for (size_t i = 0; i < count; ++i) {
    out[i * 4 + 0] = image.pixels[i * 4 + 2];
    out[i * 4 + 1] = image.pixels[i * 4 + 1];
    out[i * 4 + 2] = image.pixels[i * 4 + 0];
    out[i * 4 + 3] = image.pixels[i * 4 + 3];
  }
  Bitmap mask(CreateBitmap(image.width, image.height, 1, 1, nullptr));
  if (!mask) return {};
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour.get();
  info.hbmMask = mask.get();
  return Icon(CreateIconIndirect(&info));  // copies both bitmaps
}

// Draws the w x h bitmap into dst, stretched when the sizes differ. The bitmap must be
// premultiplied, as bitmapFromImage makes it: AC_SRC_ALPHA takes the colours as already
// multiplied, and straight ones would come out too bright.
void drawAlphaBitmap(HDC dc, HBITMAP bitmap, int w, int h, RECT dst) {
  if (!bitmap) return;
  UniqueMemoryDc mem(CreateCompatibleDC(dc));
  if (!mem) return;
  HGDIOBJ old = SelectObject(mem.get(), bitmap);
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  SetStretchBltMode(dc, HALFTONE);
  AlphaBlend(dc, dst.left, dst.top, dst.right - dst.left, dst.bottom - dst.top, mem.get(), 0, 0, w,
             h, blend);
  SelectObject(mem.get(), old);
}

// ---- UiQueue ----

void UiQueue::attach(HWND hwnd) {
  // From here on post accepts actions; before, it returns false.
  std::lock_guard lock(mu_);
  hwnd_ = hwnd;
}

// Refuses later posts and drops the actions that have not run. They are swapped out and destroyed
// after the lock is released, because the destructor of something an action captured may lead back
// into the queue and would find the mutex held.
void UiQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    hwnd_ = nullptr;
    dropped.swap(actions_);
  }
}

// Queues an action from any thread. False means there is no window and the action will not run;
// true means queued only, as close may still drop it. The message is posted under the lock, so
// close cannot clear the handle in between.
bool UiQueue::post(std::function<void()> action) {
  std::lock_guard lock(mu_);
  if (!hwnd_) return false;
  const bool first = actions_.empty();
  actions_.push_back(std::move(action));
  // One message wakes the window for everything queued before it runs.
  if (first) PostMessageW(hwnd_, kMessage, 0, 0);
  return true;
}

// Takes one action at a time and runs it without the lock, so an action may post more or close the
// queue. Actions posted meanwhile run in the same pass, and after a close the loop finds nothing
// left. A std::exception ends only the action that threw it.
void UiQueue::drain() {
  for (;;) {
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      if (actions_.empty()) return;
      action = std::move(actions_.front());
      actions_.pop_front();
    }
    try {
      action();
    } catch (const std::exception& e) {
      reportFault(strformat("界面任务异常: %s", e.what()));
    }
  }
}

void setFaultLog(std::function<void(std::string_view message)> log) { faultLog() = std::move(log); }

// ---- Widget ----

Widget* widgetOf(HWND hwnd) {
  return hwnd ? static_cast<Widget*>(GetPropW(hwnd, kWidgetProp)) : nullptr;
}

// Leaves the top window's list first, so a later DPI change does not call a dead object. The
// property and the user data are cleared before DestroyWindow: the messages it sends then go to
// the default procedure instead of an object whose derived part is already gone.
Widget::~Widget() {
  if (top_ && top_ != this) top_->unregisterWidget(this);
  // A system control does not clear hwnd_ when it is destroyed along with its parent, and Windows
  // may reuse the handle value. The window is touched only if it still exists and still names this
  // object.
  if (hwnd_ && IsWindow(hwnd_) && widgetOf(hwnd_) == this) {
    RemovePropW(hwnd_, kWidgetProp);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

UINT Widget::dpi() const { return top_ ? top_->currentDpi() : 96; }

// A Window is its own top and stays off its own list; it lays itself out after the listed widgets
// when the DPI changes.
void Widget::attachTo(HWND hwnd, Window* top) {
  hwnd_ = hwnd;
  top_ = top;
  SetPropW(hwnd, kWidgetProp, this);
  if (top_ && top_ != this) top_->registerWidget(this);
}

// Creates a window of the toolkit's class, with size zero until the parent's layout places it.
// Passing this as the last argument lets widgetProc tie the object to the window at WM_NCCREATE,
// so handle sees the messages sent during creation too.
Error Widget::createChild(Widget& parent, DWORD style, DWORD exStyle) {
  if (!registerClasses()) return lastOsError("注册窗口类失败");
  // Set before the window exists, because a message sent during creation may already lead to a
  // call of dpi().
  top_ = parent.topLevel();
  HWND hwnd = CreateWindowExW(exStyle, kWidgetClass, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                              parent.hwnd(), nullptr, instance(), this);
  if (!hwnd) return lastOsError("创建窗口失败");
  attachTo(hwnd, parent.topLevel());
  return {};
}

// For the system's window classes, whose messages do not pass through handle. Such a control talks
// to its parent, so the parent must be a container, which forwards to command and controlColours.
Error Widget::createControl(Widget& parent, const wchar_t* className, const std::wstring& text,
                            DWORD style, DWORD exStyle) {
  HWND hwnd = CreateWindowExW(exStyle, className, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0,
                              0, 0, parent.hwnd(), nullptr, instance(), nullptr);
  if (!hwnd) return lastOsError("创建控件失败");
  attachTo(hwnd, parent.topLevel());
  return {};
}

// True from an override means that result is the answer; false sends the message on to
// DefWindowProcW.
bool Widget::handle(UINT, WPARAM, LPARAM, LRESULT&) { return false; }

// Serves both window classes. A message that comes before WM_NCCREATE, as WM_GETMINMAXINFO does
// for a top-level window, finds no object and gets the default handling.
LRESULT CALLBACK widgetProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    if (auto* w = static_cast<Widget*>(cs->lpCreateParams)) w->hwnd_ = hwnd;
  }
  auto* w = reinterpret_cast<Widget*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // The last message a window receives. The object may live on, so its handle is cleared and its
  // destructor then leaves the window alone.
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    RemovePropW(hwnd, kWidgetProp);
    if (w) w->hwnd_ = nullptr;
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  if (w) {
    // An exception must not unwind through the system code that called this procedure. A
    // std::exception is logged, and the message counts as handled with result 0.
    try {
      LRESULT result = 0;
      if (w->handle(msg, wp, lp, result)) return result;
    } catch (const std::exception& e) {
      reportFault(strformat("界面处理异常: %s", e.what()));
      return 0;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// ---- Container ----

Result<std::unique_ptr<Container>> Container::create(Widget& parent, Rgb background) {
  std::unique_ptr<Container> c(new Container());
  c->background_ = background;
  c->backgroundBrush_ = solidBrush(background);
  // WS_EX_CONTROLPARENT lets the Tab key reach controls inside nested containers. WS_CLIPCHILDREN
  // keeps the background fill off the children, which would otherwise flicker.
  TRY(c->createChild(parent, WS_CLIPCHILDREN, WS_EX_CONTROLPARENT));
  return c;
}

void Container::setLayout(Node root) {
  layout_ = std::move(root);
  relayout();
}

// Turns the node tree into a fresh tree of layout items in pixels. It is built again on each call
// because minimum sizes follow the widgets' current text and font. Children keep their order,
// which relayout relies on when it walks both trees by index.
std::unique_ptr<LayoutItem> Container::buildLayout() const {
  const UINT d = dpi();
  std::function<std::unique_ptr<LayoutItem>(const Node&)> build =
      [&](const Node& n) -> std::unique_ptr<LayoutItem> {
    switch (n.kind) {
      case Node::Kind::Stretch:
        return LayoutItem::stretch();
      case Node::Kind::Widget:
        // Widgets answer in pixels already, so only margins and spacing are scaled here; scaling
        // these sizes too would count the DPI twice.
        return LayoutItem::widget(n.widget->minSize(), n.widget->maxSize(), 0);
      case Node::Kind::Box:
        break;
    }
    Margins m{scaled(n.margins.left, d), scaled(n.margins.top, d), scaled(n.margins.right, d),
              scaled(n.margins.bottom, d)};
    auto box = LayoutItem::box(n.axis, m, scaled(n.spacing, d));
    for (const auto& c : n.children) box->add(build(c));
    return box;
  };
  return build(layout_);
}

void Container::relayout() {
  if (!hwnd_ || layout_.kind != Node::Kind::Box) return;
  RECT rc;
  GetClientRect(hwnd_, &rc);
  auto root = buildLayout();
  root->place({0, 0, static_cast<int>(rc.right), static_cast<int>(rc.bottom)});
  // Walk the node tree and the placed items side by side.
  std::function<void(const Node&, const LayoutItem&)> apply = [&](const Node& n,
                                                                  const LayoutItem& item) {
    if (n.kind == Node::Kind::Widget) {
      const LayoutRect r = item.rect();
      // A nested container whose size changes gets WM_SIZE from this call and places its own
      // children. One that keeps its size gets none, which is why relayoutWithAncestors and
      // WM_DPICHANGED call relayout on the containers directly.
      SetWindowPos(n.widget->hwnd(), nullptr, r.x, r.y, r.w, r.h, SWP_NOZORDER | SWP_NOACTIVATE);
      return;
    }
    for (size_t i = 0; i < n.children.size(); ++i) apply(n.children[i], *item.children()[i]);
  };
  apply(layout_, *root);
  InvalidateRect(hwnd_, nullptr, TRUE);
}

// Collects the containers from this one up to the top window and lays them out from the outside
// in. An outer container decides how much room an inner one has; the other order would place
// children into an outdated size.
void Container::relayoutWithAncestors() {
  std::vector<Container*> chain;
  for (HWND h = hwnd_; h; h = GetParent(h)) {
    auto* c = dynamic_cast<Container*>(widgetOf(h));
    if (!c) break;
    chain.push_back(c);
    if (c == top_) break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->relayout();
}

LayoutSize Container::minSize() const { return buildLayout()->minSize(); }
LayoutSize Container::maxSize() const { return buildLayout()->maxSize(); }

// The part Container and Window share. False lets the default handling follow even where something
// was done, as for WM_SIZE and WM_MOUSEMOVE.
bool Container::handleContainerMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  switch (msg) {
    case WM_SIZE:
      relayout();
      return false;
    case WM_ERASEBKGND: {
      RECT rc;
      GetClientRect(hwnd_, &rc);
      FillRect(reinterpret_cast<HDC>(wp), &rc, backgroundBrush_.get());
      result = 1;
      return true;
    }
    case WM_SETCURSOR:
      // A child's default handling asks its parent first and stops at TRUE. Answering only for
      // this container's own area leaves an edit field its text cursor.
      if (LOWORD(lp) == HTCLIENT && reinterpret_cast<HWND>(wp) == hwnd_) {
        SetCursor(LoadCursorW(nullptr, IDC_ARROW));
        result = TRUE;
        return true;
      }
      return false;
    case WM_MOUSEMOVE:
      if (onMouseMove_) onMouseMove_();
      return false;
    case WM_COMMAND:
      // Controls notify their parent, with their handle in lp and the code in the high word of wp.
      // A command without a control has lp 0, finds no widget and is not handled here.
      if (Widget* child = widgetOf(reinterpret_cast<HWND>(lp))) {
        child->command(HIWORD(wp));
        result = 0;
        return true;
      }
      return false;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORLISTBOX:
      if (Widget* child = widgetOf(reinterpret_cast<HWND>(lp))) {
        COLORREF text = 0;
        HBRUSH bg = nullptr;
        // Windows paints with the returned brush but does not free it, so a child should hand out
        // one that lives on, such as a system brush. The colour behind the letters is set to
        // COLOR_WINDOW below, so the brush has to match that.
        if (child->controlColours(text, bg)) {
          SetTextColor(reinterpret_cast<HDC>(wp), text);
          SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_WINDOW));
          result = reinterpret_cast<LRESULT>(bg);
          return true;
        }
      }
      // Check boxes and the like sit on this container's own background, not the system's grey.
      if (msg == WM_CTLCOLORSTATIC) {
        SetBkColor(reinterpret_cast<HDC>(wp), colorRef(background_));
        result = reinterpret_cast<LRESULT>(backgroundBrush_.get());
        return true;
      }
      return false;
    case WM_CTLCOLORBTN:  // the corners around a push button
      result = reinterpret_cast<LRESULT>(backgroundBrush_.get());
      return true;
    default:
      return false;
  }
}

bool Container::handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  return handleContainerMessage(msg, wp, lp, result);
}

// ---- Window ----

Result<std::unique_ptr<Window>> Window::create(Window* owner, const std::wstring& title,
                                               Rgb background) {
  if (!registerClasses()) return lastOsError("注册窗口类失败");
  std::unique_ptr<Window> w(new Window());
  // An owner makes this a dialog: no minimise box, placed over its owner, and closing it ends
  // runModal instead of the program.
  w->owner_ = owner;
  w->background_ = background;
  w->backgroundBrush_ = solidBrush(background);
  w->top_ = w.get();
  // A first estimate for messages that arrive during creation; windowDpi replaces it once the
  // window is on a monitor.
  w->dpi_ = owner ? owner->currentDpi() : systemDpi();
  const DWORD style =
      WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN | (owner ? 0 : WS_MINIMIZEBOX);
  const DWORD exStyle = WS_EX_CONTROLPARENT | (owner ? WS_EX_DLGMODALFRAME : 0);
  HWND hwnd = CreateWindowExW(exStyle, kWindowClass, title.c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, 400, 400, owner ? owner->hwnd() : nullptr, nullptr,
                              instance(), static_cast<Widget*>(w.get()));
  if (!hwnd) return lastOsError("创建窗口失败");
  w->attachTo(hwnd, w.get());
  w->dpi_ = windowDpi(hwnd);
  w->queue_->attach(hwnd);
  return w;
}

void Window::unregisterWidget(Widget* w) { std::erase(widgets_, w); }

void Window::setTitle(const std::string& title) { SetWindowTextW(hwnd_, widen(title).c_str()); }

// Takes the outer size, title bar and frame included, in 96-DPI units. While either value is zero,
// applyFixedSize does nothing.
void Window::setFixedSize(int w, int h) {
  fixedW_ = w;
  fixedH_ = h;
  applyFixedSize();
}

// Works out size and position for the current DPI: 430 units at 144 DPI are 645 pixels. From
// suggested, the rectangle WM_DPICHANGED offers, only the corner and the monitor are used, and a
// dialog replaces the corner by its place over the owner.
void Window::applyFixedSize(const RECT* suggested) {
  if (!fixedW_ || !fixedH_) return;
  RECT r;
  GetWindowRect(hwnd_, &r);
  if (suggested) r = *suggested;
  LayoutRect want{r.left, r.top, scaled(fixedW_, dpi_), scaled(fixedH_, dpi_)};
  if (owner_) {  // a dialog centred over its owner
    RECT o;
    GetWindowRect(owner_->hwnd(), &o);
    // An owner from 100 to 700 and a dialog 400 wide give 100 + (600 - 400) / 2 = 200. A dialog
    // wider than its owner sticks out equally on both sides, until the work area limits it.
    want.x = o.left + ((o.right - o.left) - want.w) / 2;
    want.y = o.top + ((o.bottom - o.top) - want.h) / 2;
  }
  // Kept on the monitor's work area at any scaling: 430 x 760 at 150 % is taller than a 1080p
  // screen, and the window cannot be resized.
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  HMONITOR monitor =
      suggested ? MonitorFromRect(suggested, MONITOR_DEFAULTTONEAREST)
                : MonitorFromWindow(owner_ ? owner_->hwnd() : hwnd_, MONITOR_DEFAULTTONEAREST);
  if (GetMonitorInfoW(monitor, &mi)) {
    const RECT& a = mi.rcWork;
    want = fitIntoWorkArea(want, {a.left, a.top, a.right - a.left, a.bottom - a.top});
  }
  // Stored before SetWindowPos, which makes Windows ask for the size limits through
  // WM_GETMINMAXINFO; with the old values there the new size would be refused.
  outerW_ = want.w;
  outerH_ = want.h;
  SetWindowPos(hwnd_, nullptr, want.x, want.y, want.w, want.h, SWP_NOZORDER | SWP_NOACTIVATE);
}

// WM_SETICON does not take the icons over, so the members own them for as long as the window shows
// them. A new icon is sent before the assignment releases the old one.
void Window::setIcon(Icon big, Icon small) {
  if (big) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big.get()));
  if (small) SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small.get()));
  iconBig_ = std::move(big);
  iconSmall_ = std::move(small);
}

void Window::show() {
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
}

void Window::raise() {
  ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
  // A dialog it owns comes along in front of it.
  HWND popup = GetLastActivePopup(hwnd_);
  SetForegroundWindow(popup ? popup : hwnd_);
}

// Also true while a window it owns, such as a dialog, is in the foreground: GA_ROOTOWNER follows
// the chain of owners to its end.
bool Window::inFront() const {
  if (!IsWindowVisible(hwnd_) || IsIconic(hwnd_)) return false;
  HWND front = GetForegroundWindow();
  return front && (front == hwnd_ || GetAncestor(front, GA_ROOTOWNER) == hwnd_);
}

// Closes without asking keepOnClose_, unlike WM_CLOSE. The queue closes before the window goes, so
// no queued action runs on a window being destroyed. For a window without an owner, WM_DESTROY
// then posts the quit that ends runMessageLoop.
void Window::quit() {
  if (onClose_) onClose_();
  queue_->close();
  DestroyWindow(hwnd_);
}

// Runs a message loop of its own until modalDone_ is set. It takes the messages of every window on
// this thread, so the owner goes on painting while it is disabled for input.
void Window::runModal() {
  modalDone_ = false;
  modalRunning_ = true;
  HWND owner = owner_ ? owner_->hwnd() : nullptr;
  if (owner) EnableWindow(owner, FALSE);
  show();
  MSG msg;
  while (!modalDone_) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {  // WM_QUIT: end the dialog and hand the quit on to the outer loop
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (got < 0) break;
    if (IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  modalRunning_ = false;
  if (owner) {
    // The owner is enabled before the dialog is hidden. Hiding the active window while its owner
    // is disabled would let Windows activate another program's window.
    EnableWindow(owner, TRUE);
    SetActiveWindow(owner);
  }
  // Hidden, not destroyed: the controls keep their contents for the caller until the object goes.
  ShowWindow(hwnd_, SW_HIDE);
}

int Window::runMessageLoop() {
  MSG msg;
  BOOL got;
  // GetMessageW returns -1 on failure, which a plain truth test would take for a message; the
  // function then returns 1. IsDialogMessageW provides Tab and arrow key navigation although this
  // is no real dialog.
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    if (IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return got == 0 ? static_cast<int>(msg.wParam) : 1;
}

bool Window::handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  switch (msg) {
    case UiQueue::kMessage:
      queue_->drain();
      result = 0;
      return true;
    case WM_GETMINMAXINFO:
      // Equal minimum and maximum keep the window from being resized. Until applyFixedSize has
      // stored an outer size, the system's limits apply.
      if (fixedW_ && fixedH_ && outerW_ && outerH_) {
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
        const POINT size{outerW_, outerH_};
        mmi->ptMinTrackSize = mmi->ptMaxTrackSize = mmi->ptMaxSize = size;
        result = 0;
        return true;
      }
      return false;
    case WM_DPICHANGED: {
      // The order matters: the new DPI first, then the fonts made for it, then the outer size, and
      // the layouts last, since minimum sizes are measured with the new fonts.
      dpi_ = HIWORD(wp);
      for (Widget* w : widgets_) w->dpiChanged();
      applyFixedSize(reinterpret_cast<const RECT*>(lp));
      // Nested containers place their children on their own WM_SIZE; make sure each does.
      for (Widget* w : widgets_)
        if (auto* c = dynamic_cast<Container*>(w)) c->relayout();
      relayout();
      result = 0;
      return true;
    }
    case WM_COMMAND:
      // Enter and Esc in a dialog: IsDialogMessage sends IDOK or IDCANCEL with no control.
      if (lp == 0 && owner_ && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
        // Esc is posted as WM_CLOSE and so takes the same path as the close button.
        if (LOWORD(wp) == IDCANCEL)
          PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        else if (onAccept_)
          onAccept_();
        result = 0;
        return true;
      }
      return handleContainerMessage(msg, wp, lp, result);
    case WM_ACTIVATE:
      // The keyboard focus comes back to the control that had it (after a dialog, a box, or
      // another program), as in a dialog; the default would put it on the window itself.
      if (LOWORD(wp) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus && IsChild(hwnd_, focus)) lastFocus_ = focus;
        return false;
      }
      // The control may have been destroyed since, and its handle value given to another window,
      // so it must still exist and still be inside this one.
      if (lastFocus_ && IsWindow(lastFocus_) && IsChild(hwnd_, lastFocus_) &&
          !HIWORD(wp) /* not minimised */) {
        SetFocus(lastFocus_);
        result = 0;
        return true;
      }
      return false;
    case WM_POWERBROADCAST:
      // The automatic resume comes after every wake, with or without a user present.
      if (wp == PBT_APMRESUMEAUTOMATIC && onResume_) onResume_();
      result = TRUE;
      return true;
    case WM_QUERYENDSESSION:
      // Never refused; the reason shows while the line is taken down.
      if (onEndSession_) ShutdownBlockReasonCreate(hwnd_, L"正在断开 VPN 连接并恢复网络设置");
      result = TRUE;
      return true;
    case WM_ENDSESSION:
      // wp is FALSE when the shutdown was called off; then nothing is taken down and only the
      // reason is removed. Otherwise the handler runs inside this message, because the system may
      // end the process once it is answered.
      if (wp && onEndSession_) {
        onEndSession_();
        onEndSession_ = nullptr;  // once
      }
      ShutdownBlockReasonDestroy(hwnd_);
      result = 0;
      return true;
    case WM_CLOSE:
      // Asked only for a window without an owner. True leaves the window and its queue as they
      // are, and onClose_ is not called.
      if (!owner_ && keepOnClose_ && keepOnClose_()) {
        result = 0;
        return true;
      }
      if (onClose_) onClose_();
      if (owner_) {
        // The dialog's window is not destroyed here; runModal still has to enable the owner again
        // and hide the dialog.
        endModal();
      } else {
        queue_->close();
        DestroyWindow(hwnd_);
      }
      result = 0;
      return true;
    case WM_DESTROY:
      // Covers a main window destroyed by any route; a second close of the queue finds nothing to
      // drop. A dialog must not post the quit, which would end the whole program.
      if (!owner_) {
        queue_->close();
        PostQuitMessage(0);
      }
      return false;
    default:
      return handleContainerMessage(msg, wp, lp, result);
  }
}

// ---- CustomWidget ----

Error CustomWidget::createCustom(Widget& parent, bool handCursor, bool focusable) {
  // Both flags are set before the window exists, since its messages read them.
  handCursor_ = handCursor;
  focusable_ = focusable;
  return createChild(parent, focusable ? WS_TABSTOP : 0);
}

// May be called off the widget's thread: the name is stored under the lock, and kNameChanged has
// the widget's own thread make it the window text. An unchanged name posts nothing, and after
// several quick changes the last one stands.
void CustomWidget::setAccessibleName(const std::wstring& name) {
  {
    std::lock_guard lock(nameMu_);
    if (name == name_) return;
    name_ = name;
  }
  // SetWindowText from another thread would wait for this one: the widget's thread sets it.
  if (hwnd_) PostMessageW(hwnd_, kNameChanged, 0, 0);
}

void CustomWidget::repaint() const {
  if (hwnd_) InvalidateRect(hwnd_, nullptr, FALSE);
}

bool CustomWidget::handle(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
  switch (msg) {
    case kNameChanged: {
      std::wstring name;
      {
        // Copied out so that the lock is not held while SetWindowTextW sends its messages.
        std::lock_guard lock(nameMu_);
        name = name_;
      }
      SetWindowTextW(hwnd_, name.c_str());
      result = 0;
      return true;
    }
    case WM_GETDLGCODE: {
      if (!focusable_) return false;
      // Space and Enter are ours (a press), not the dialog manager's; Tab still moves on.
      const auto* m = reinterpret_cast<const MSG*>(lp);
      const bool press =
          m && m->message == WM_KEYDOWN && (m->wParam == VK_SPACE || m->wParam == VK_RETURN);
      // Keys other than Space and Enter, and a query that carries no message, answer 0 and stay
      // with the dialog manager.
      result = press ? DLGC_WANTMESSAGE : 0;
      return true;
    }
    case WM_KEYDOWN:
      if (focusable_ && (wp == VK_SPACE || wp == VK_RETURN)) {
        if (!(lp & (1 << 30))) keyPress();  // not again while the key repeats
        result = 0;
        return true;
      }
      return false;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      focused_ = msg == WM_SETFOCUS;
      repaint();
      return false;
    // Reports the erasing as done without drawing, as WM_PAINT covers the whole area. Every paint
    // must therefore fill its full rectangle.
    case WM_ERASEBKGND:
      result = 1;
      return true;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd_, &ps);
      RECT rc;
      GetClientRect(hwnd_, &rc);
      // Painted off screen and copied at once, so the widget never flickers.
      UniqueMemoryDc mem(CreateCompatibleDC(dc));
      // Made from dc, because a new memory DC holds a monochrome bitmap and would pass that on. A
      // size of zero would also give a monochrome one, hence at least 1 x 1. If no buffer can be
      // had, the widget paints straight to the window.
      Bitmap buffer(mem ? CreateCompatibleBitmap(dc, std::max<LONG>(rc.right, 1),
                                                 std::max<LONG>(rc.bottom, 1))
                        : nullptr);
      if (buffer) {
        HGDIOBJ old = SelectObject(mem.get(), buffer.get());
        paint(mem.get(), rc);
        BitBlt(dc, 0, 0, rc.right, rc.bottom, mem.get(), 0, 0, SRCCOPY);
        SelectObject(mem.get(), old);
      } else {
        paint(dc, rc);
      }
      EndPaint(hwnd_, &ps);
      result = 0;
      return true;
    }
    case WM_NCHITTEST:
      // Sends the pointer on to the window underneath, so a label does not take clicks or hovering
      // away from its container.
      if (transparentToPointer_) {
        result = HTTRANSPARENT;
        return true;
      }
      return false;
    case WM_SETCURSOR:
      if (LOWORD(lp) == HTCLIENT) {
        SetCursor(LoadCursorW(nullptr, handCursor_ ? IDC_HAND : IDC_ARROW));
        result = TRUE;
        return true;
      }
      return false;
    case WM_MOUSEMOVE:
      // With the mouse captured, the pointer may be left of or above the widget. GET_X_LPARAM
      // keeps the sign, where LOWORD would turn -1 into 65535.
      mouseMove(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      result = 0;
      return true;
    // The class has CS_DBLCLKS, so the second press of a double click arrives under its own
    // message; it counts as an ordinary press. The capture brings the release here even when the
    // pointer has left the widget by then.
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      SetCapture(hwnd_);
      buttonDown(MK_LBUTTON, wp, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      result = 0;
      return true;
    case WM_RBUTTONDOWN:
      buttonDown(MK_RBUTTON, wp, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      result = 0;
      return true;
    case WM_LBUTTONUP:
      // Released before buttonUp, so that whatever the release starts, a dialog for instance, gets
      // the mouse.
      if (GetCapture() == hwnd_) ReleaseCapture();
      buttonUp(MK_LBUTTON, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      result = 0;
      return true;
    case WM_RBUTTONUP:
      buttonUp(MK_RBUTTON, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
      result = 0;
      return true;
    default:
      return false;
  }
}

// ---- Label ----

Result<std::unique_ptr<Label>> Label::create(Container& parent, const std::string& text,
                                             FontSpec font, Rgb colour, int minWidthDip) {
  std::unique_ptr<Label> l(new Label());
  // Kept as a plain pointer for the background and for new layouts, so the container must outlive
  // the label.
  l->parent_ = &parent;
  l->text_ = widen(text);
  l->fontSpec_ = std::move(font);
  l->colour_ = colour;
  l->minWidthDip_ = minWidthDip;
  l->transparentToPointer_ = true;
  TRY(l->createCustom(parent, false));
  // Also the window's text, for screen readers and other programs that read it.
  SetWindowTextW(l->hwnd_, l->text_.c_str());
  l->font_ = makeFont(l->fontSpec_, l->dpi());
  return l;
}

void Label::setText(const std::string& text) {
  std::wstring w = widen(text);
  if (w == text_) return;
  // Taken before the text changes. Since minSize includes the minimum width, two texts that are
  // both narrower than it cause no new layout.
  const LayoutSize before = minSize();
  text_ = std::move(w);
  SetWindowTextW(hwnd_, text_.c_str());
  // The label is as wide as its text; a text of the same size (a countdown) moves nothing.
  if (minSize() != before) parent_->relayoutWithAncestors();
  repaint();
}

void Label::setColour(Rgb colour) {
  if (colour == colour_) return;
  colour_ = colour;
  repaint();
}

LayoutSize Label::minSize() const {
  LayoutSize s = measureText(font_.get(), text_);
  s.w = std::max(s.w, scaled(minWidthDip_, dpi()));
  return s;
}

// Only remakes the font; the layout follows once every widget has its new one.
void Label::dpiChanged() { font_ = makeFont(fontSpec_, dpi()); }

void Label::paint(HDC dc, RECT client) {
  Brush bg = solidBrush(parent_->background());
  FillRect(dc, &client, bg.get());
  HGDIOBJ old = SelectObject(dc, font_.get());
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, colorRef(colour_));
  DrawTextW(dc, text_.c_str(), -1, &client, DT_SINGLELINE | DT_LEFT | DT_VCENTER | DT_NOPREFIX);
  SelectObject(dc, old);
}

// ---- ImageView ----

Result<std::unique_ptr<ImageView>> ImageView::create(Container& parent, const RgbaImage& image,
                                                     int wDip, int hDip) {
  std::unique_ptr<ImageView> v(new ImageView());
  // Converted once, and the source image is not kept. If the conversion fails, the view is still
  // created and shows only its background.
  v->bitmap_ = bitmapFromImage(image);
  v->imageW_ = image.width;
  v->imageH_ = image.height;
  v->wDip_ = wDip;
  v->hDip_ = hDip;
  v->background_ = parent.background();
  TRY(v->createCustom(parent, false));
  return v;
}

LayoutSize ImageView::minSize() const { return {scaled(wDip_, dpi()), scaled(hDip_, dpi())}; }

void ImageView::paint(HDC dc, RECT client) {
  Brush bg = solidBrush(background_);
  FillRect(dc, &client, bg.get());
  if (!bitmap_ || imageW_ <= 0 || imageH_ <= 0) return;
  const int w = client.right, h = client.bottom;
  // Scaled down to fit, never up, and centred.
  double scale =
      std::min({1.0, static_cast<double>(w) / imageW_, static_cast<double>(h) / imageH_});
  // A 400 x 200 image in a 100 x 100 view has scale 0.25 and is drawn 100 x 50 at (0, 25).
  const int dw = static_cast<int>(imageW_ * scale), dh = static_cast<int>(imageH_ * scale);
  RECT dst{(w - dw) / 2, (h - dh) / 2, (w - dw) / 2 + dw, (h - dh) / 2 + dh};
  drawAlphaBitmap(dc, bitmap_.get(), imageW_, imageH_, dst);
}

// ---- TextField ----

Result<std::unique_ptr<TextField>> TextField::create(Container& parent, Kind kind,
                                                     const std::string& text, int minWidthDip,
                                                     int minHeightDip) {
  std::unique_ptr<TextField> t(new TextField());
  t->kind_ = kind;
  t->minWidthDip_ = minWidthDip;
  t->minHeightDip_ = minHeightDip;
  DWORD style = WS_TABSTOP;
  DWORD exStyle = WS_EX_CLIENTEDGE;
  switch (kind) {
    case Kind::SingleLine:
      style |= ES_AUTOHSCROLL;
      break;
    case Kind::Password:
      style |= ES_AUTOHSCROLL | ES_PASSWORD;
      break;
    // Replaces the style instead of adding to it: without ES_AUTOHSCROLL a multi-line field wraps
    // long lines at its edge.
    case Kind::LogView:
      // No scroll bar; in the Tab order, so the keyboard can scroll and copy it.
      style = WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL;
      break;
  }
  TRY(t->createControl(parent, L"EDIT", widen(text), style, exStyle));
  // Makes the first font and hands it to the control, which starts out in the old system font.
  t->dpiChanged();
  return t;
}

std::string TextField::text() const {
  const int n = GetWindowTextLengthW(hwnd_);
  // One more for the terminator GetWindowTextW writes. The string is then cut to the count copied,
  // which may be below the length reported before.
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(hwnd_, w.data(), n + 1);
  w.resize(static_cast<size_t>(std::max(got, 0)));
  return narrow(w);
}

// On a single-line or password field this raises EN_CHANGE, so onChange_ runs as if the user had
// typed.
void TextField::setText(const std::string& text) { SetWindowTextW(hwnd_, widen(text).c_str()); }

void TextField::setCueBanner(const std::string& text) {
  // Common controls 6 (the manifest asks for them); wParam TRUE: shown also with the focus.
  std::wstring cue = widen(text);
  SendMessageW(hwnd_, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(cue.c_str()));
}

// Setting the text puts the view back at its start, so the caret goes to the end first and is then
// scrolled into view. A selection the user had made is lost.
void TextField::setTextScrolledToEnd(const std::string& text) {
  SetWindowTextW(hwnd_, widen(text).c_str());
  const int end = GetWindowTextLengthW(hwnd_);
  SendMessageW(hwnd_, EM_SETSEL, end, end);
  SendMessageW(hwnd_, EM_SCROLLCARET, 0, 0);
  SendMessageW(hwnd_, WM_VSCROLL, SB_BOTTOM, 0);
}

LayoutSize TextField::minSize() const {
  const LayoutSize text = measureText(font_.get(), L"0");
  // A one-line field is its text's height plus 8 units: a 15-pixel line at 96 DPI gives 23.
  const int h = kind_ == Kind::LogView ? scaled(minHeightDip_, dpi()) : text.h + scaled(8, dpi());
  return {std::max(scaled(minWidthDip_, dpi()), scaled(20, dpi())), h};
}

LayoutSize TextField::maxSize() const {
  if (kind_ == Kind::LogView) return {kUnbounded, kUnbounded};
  return {kUnbounded, minSize().h};
}

// WM_SETFONT does not hand the font over, so font_ has to live as long as the control draws with
// it.
void TextField::dpiChanged() {
  font_ = makeFont(defaultFont(), dpi());
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), TRUE);
}

void TextField::command(int code) {
  if (code == EN_CHANGE && onChange_) onChange_();
}

bool TextField::controlColours(COLORREF& text, HBRUSH& background) {
  // A read-only field asks through WM_CTLCOLORSTATIC; without an answer here it would get the
  // container's background.
  if (kind_ == Kind::LogView) {  // read-only, yet a page of text rather than a greyed field
    text = GetSysColor(COLOR_WINDOWTEXT);
    background = GetSysColorBrush(COLOR_WINDOW);
    return true;
  }
  if (!hasTextColour_) return false;
  text = textColour_;
  background = GetSysColorBrush(COLOR_WINDOW);
  return true;
}

// ---- ListBox ----

Result<std::unique_ptr<ListBox>> ListBox::create(Container& parent, int minWidthDip) {
  std::unique_ptr<ListBox> l(new ListBox());
  l->minWidthDip_ = minWidthDip;
  TRY(l->createControl(parent, L"LISTBOX", L"",
                       WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT,
                       WS_EX_CLIENTEDGE));
  l->dpiChanged();
  return l;
}

// Drawing is off while the list is refilled, so it is painted once. Turning it on again does not
// repaint by itself, hence the InvalidateRect. The old selection is gone afterwards.
void ListBox::setItems(const std::vector<std::string>& labels) {
  SendMessageW(hwnd_, WM_SETREDRAW, FALSE, 0);
  SendMessageW(hwnd_, LB_RESETCONTENT, 0, 0);
  // The list copies each string, so the temporary may go after the call. Without LBS_SORT the
  // order is kept, and an index means the same place in labels.
  for (const auto& label : labels)
    SendMessageW(hwnd_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(label).c_str()));
  SendMessageW(hwnd_, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(hwnd_, nullptr, TRUE);
}

int ListBox::currentIndex() const {
  LRESULT i = SendMessageW(hwnd_, LB_GETCURSEL, 0, 0);
  return i == LB_ERR ? -1 : static_cast<int>(i);
}

// -1 clears the selection. LB_SETCURSEL sends no LBN_SELCHANGE, so onSelectionChanged_ does not
// run for changes made here.
void ListBox::setCurrentIndex(int index) {
  SendMessageW(hwnd_, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

LayoutSize ListBox::minSize() const {
  return {scaled(std::max(minWidthDip_, 60), dpi()), scaled(60, dpi())};
}

void ListBox::dpiChanged() {
  font_ = makeFont(defaultFont(), dpi());
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), TRUE);
}

void ListBox::command(int code) {
  if (code == LBN_SELCHANGE && onSelectionChanged_) onSelectionChanged_();
}

// ---- CheckBox ----

Result<std::unique_ptr<CheckBox>> CheckBox::create(Container& parent, const std::string& text,
                                                   bool checked) {
  std::unique_ptr<CheckBox> b(new CheckBox());
  b->text_ = widen(text);
  // BS_AUTOCHECKBOX flips its own mark on a click, so the control holds the state and checked()
  // asks it.
  TRY(b->createControl(parent, L"BUTTON", b->text_, WS_TABSTOP | BS_AUTOCHECKBOX));
  SendMessageW(b->hwnd_, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  b->dpiChanged();
  return b;
}

bool CheckBox::checked() const { return SendMessageW(hwnd_, BM_GETCHECK, 0, 0) == BST_CHECKED; }

LayoutSize CheckBox::minSize() const {
  // The box itself (13 pixels at 96 DPI), the gap after it, the text; a little room for the
  // focus rectangle.
  const LayoutSize text = measureText(font_.get(), text_);
  const int box = scaled(13, dpi());
  // A text of 100 x 15 at 96 DPI gives 13 + 6 + 100 + 4 = 123 by 15 + 4 = 19.
  return {box + scaled(6, dpi()) + text.w + scaled(4, dpi()),
          std::max(text.h, box) + scaled(4, dpi())};
}

void CheckBox::dpiChanged() {
  font_ = makeFont(defaultFont(), dpi());
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), TRUE);
}

// ---- PushButton ----

Result<std::unique_ptr<PushButton>> PushButton::create(Container& parent, const std::string& text,
                                                       std::function<void()> onClick,
                                                       bool isDefault) {
  std::unique_ptr<PushButton> b(new PushButton());
  b->text_ = widen(text);
  b->onClick_ = std::move(onClick);
  TRY(b->createControl(parent, L"BUTTON", b->text_,
                       WS_TABSTOP | (isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON)));
  b->dpiChanged();
  return b;
}

LayoutSize PushButton::minSize() const {
  const LayoutSize text = measureText(font_.get(), text_);
  // At 96 DPI a text 40 wide gets the floor of 75, and one 100 wide gets 116.
  return {std::max(text.w + scaled(16, dpi()), scaled(75, dpi())),
          std::max(text.h + scaled(8, dpi()), scaled(23, dpi()))};
}

void PushButton::dpiChanged() {
  font_ = makeFont(defaultFont(), dpi());
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), TRUE);
}

// Runs inside the parent's WM_COMMAND, so a std::exception from onClick_ ends in the parent's
// widgetProc and is logged there.
void PushButton::command(int code) {
  if (code == BN_CLICKED && onClick_) onClick_();
}

}  // namespace ui
