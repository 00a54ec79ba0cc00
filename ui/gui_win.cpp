// The main window: header, account, power, line and city rows and the log view; the handlers
// that connect, disconnect, switch, pick a city and set the timer, through the session slot
// (ui/session_slot.h), and what the slot tells, shown on the interface thread.

#include <objbase.h>

#include <ctime>

#include "api/transport.h"
#include "base/strings.h"
#include "platform/instance.h"
#include "platform/network_watch.h"
#include "ui/dialogs_win.h"
#include "ui/error_text.h"
#include "ui/gui.h"
#include "ui/log_lines.h"
#include "ui/logo_win.h"
#include "ui/ping_report.h"
#include "ui/session_slot.h"
#include "ui/settings_rows.h"
#include "ui/tray.h"
#include "ui/tray_win.h"
#include "ui/view_state.h"
#include "ui/widgets_win.h"
#include "ui/window_control.h"

namespace ui {
namespace {

const Rgb kTitleBlue{30, 58, 138};
const Rgb kCityText{51, 51, 51};
const Rgb kVerifiedGreen{30, 154, 97};
const Margins kNine{9, 9, 9, 9};

// What background tasks share with the window.
struct Shared {
  Shared(GuiEnvironment environment, SessionSlot::Listener& listener)
      : env(std::move(environment)),
        slot(listener, {env.session.blockActive, env.session.liftBlock}) {}

  GuiEnvironment env;
  std::shared_ptr<UiQueue> queue;

  // A task of the slot's group; what it throws is logged.
  void runInBackground(std::function<void(std::stop_token)> task) { slot.run(std::move(task)); }

  std::mutex listMu;  // guards provinces
  std::vector<ProvinceGroup> provinces;

  // Read by the control API without the interface thread, which alone writes them.
  std::atomic<WindowPhase> shownPhase{WindowPhase::Idle};
  std::atomic<bool> held{false};  // the timed switch is held, across sessions

  // Control API connects waiting for the attempt of their client to end.
  std::mutex waitMu;  // guards connectWaits and lastEnded
  std::vector<std::pair<const Client*, WindowControl::Done>> connectWaits;
  // The last attempt that ended: by its owner, as a freed client's address may come again.
  std::pair<std::weak_ptr<Client>, Error> lastEnded;
  // Tells the waits of client how its attempt ended.
  void connectEnded(const std::shared_ptr<Client>& client, const Error& err) {
    std::vector<WindowControl::Done> done;
    {
      std::lock_guard lock(waitMu);
      lastEnded = {client, err};
      std::erase_if(connectWaits, [&](auto& w) {
        if (w.first != client.get()) return false;
        done.push_back(std::move(w.second));
        return true;
      });
    }
    for (auto& d : done) d(err);
  }
  // done hears how the attempt of client ends, at once when it has ended already.
  void waitConnect(const std::shared_ptr<Client>& client, WindowControl::Done done) {
    std::optional<Error> ended;
    {
      std::lock_guard lock(waitMu);
      if (lastEnded.first.lock() == client)
        ended = lastEnded.second;
      else
        connectWaits.emplace_back(client.get(), std::move(done));
    }
    if (ended) done(*ended);
  }

  std::shared_ptr<Client> currentClient() { return slot.current(); }
  bool holds(const Client* client) { return slot.holds(client); }

  // The session and every background action: runWindow stops and joins them all before it
  // returns. The last member, so its tasks end before the rest goes.
  SessionSlot slot;
};

class MainWindow : public std::enable_shared_from_this<MainWindow>, private SessionSlot::Listener {
 public:
  MainWindow(const Settings& settings, GuiEnvironment env) : settings_(settings) {
    shared_ = std::make_shared<Shared>(std::move(env), static_cast<SessionSlot::Listener&>(*this));
  }
  Error build();
  void start(bool autoConnect);
  void run();
  // Stops every background task and waits for all of them (disconnects included).
  // Then lifts a block still in place: quitting leaves the network as it was.
  void stopTasks();
  // Destroys the widgets on the interface thread once the loop is over and the tasks have
  // been joined.
  void dropWidgets();

 private:
  // The log appender: the process log, then the log view (through the interface thread).
  LogSink logSink();
  void logf(const char* format, ...) NORVANE_PRINTF(2, 3);
  void appendToView(std::string entry);
  void post(std::function<void()> action) { shared_->queue->post(std::move(action)); }
  void runInBackground(std::function<void(std::stop_token)> task) {
    shared_->runInBackground(std::move(task));
  }
  // Saves the settings; a failure is shown in the log (and false).
  bool save(const Settings& settings);
  // A message sink into the log (process log and view), for the dialogs.
  std::function<void(std::string_view)> viewLog();

  void showPhase(WindowPhase phase);
  // The status line: what the phase or the line says, and a failure shown over it for a few
  // seconds (then the steady text again, unless something newer came meanwhile).
  void setStatus(const std::string& text, bool warning);
  void flashStatus(const std::string& text);
  // The notification-area icon: its picture and tooltip for the phase and line, its menu.
  void buildTray();
  void showTray();
  void trayCommand(TrayCommand command);
  // Shows the window from the notification area, in front.
  void raise();
  // A notice from the icon, when the window is away and the gate lets it through.
  void notify(NoticeKind kind, const std::string& detail = {});
  // ✖: hidden to the notification area when the settings say so and the icon is there.
  bool keepOnClose();
  // Idle, or blocked while the block of a line that went down holds.
  void showDown(bool resetTitle);
  // The line row with "断开并恢复网络" under the status in place of "换 IP", or as usual.
  void layOutLineRow(bool offerRestore);
  bool blockActive();

  void onPowerClick();
  // What every new client takes besides the window's own settings: the exit identity, the
  // hold, and the window told of each exit check.
  void prepareClient(Client& client, const Settings& settings);
  void onExitChecked(const Client* client, const ExitView& view);
  // The exit check's line under the status, for the window's session.
  void showExitLine();
  // The time to the next switch, in the window and the tray's tooltip.
  void refreshCountdown();
  void setHold(bool on);
  // The control API's side of the window (window_control.h), and its answers.
  void startControlApi();
  ControlStatus apiStatus();
  void apiConnect(WindowControl::Done done);
  void apiDisconnect(WindowControl::Done done);
  void apiSwitch(WindowControl::Done done);
  void apiSetCity(const std::string& code);
  void connectAction();
  // What the slot tells: shown through the interface thread.
  void connected(const Client* client, const std::optional<TunnelConfig>& config) override;
  void attemptEnded(const std::shared_ptr<Client>& client, const Error& err) override {
    shared_->connectEnded(client, err);
  }
  void connectFailed(const Error& err, bool held) override;
  void lineChanged(const Client* client, const TunnelConfig& config) override;
  void lineDown(const Error& error, bool held) override;
  void tearingDown(SessionSlot::Teardown why) override;
  void disconnected() override;
  void reconnect() override;
  void blockLifted() override;
  void taskThrew(const char* what) override;
  void disconnectAction();
  void restoreNetwork();
  // done (any thread): told how the switch ended.
  void switchAction(WindowControl::Done done = nullptr);
  // userAsked: "刷新" or "选择线路", whose failure the window then shows for a while.
  void fetchCities(std::function<void(std::vector<ProvinceGroup>)> then, bool userAsked);
  void pickCity();
  void cityChanged();
  void setTimer();
  void editAccount();
  void editSettings();
  void closing();
  void sessionEnding();

  Settings settings_;
  std::shared_ptr<Shared> shared_;
  uiState state_;
  std::mutex logMu_;  // guards logLines_
  LogLines logLines_;
  std::unique_ptr<NetworkWatcher> watcher_;  // for the connected session, if any
  std::unique_ptr<WindowControl> control_;   // the control API's target; outlives api_
  std::shared_ptr<void> api_;                // the running control API, if any
  // Interface thread only: what the icon shows, and which notices it has given.
  WindowPhase phase_ = WindowPhase::Idle;
  std::optional<TunnelConfig> line_;  // the connected session's last record
  NoticeGate notices_;
  bool toldStillRunning_ = false;
  bool exitCheckOn_ = false;    // the session's settings ask for the exit check
  bool exitLineShown_ = false;  // the exit check's line is in the line row
  std::string countdown_;       // the time to the next switch as shown
  std::vector<WindowControl::Done> disconnectWaits_;  // told once the disconnect has ended
  std::string steadyStatus_ = "未连接";
  bool steadyWarning_ = false;
  unsigned statusSerial_ = 0;  // raised by every change of the status line

  // Members are destroyed in the reverse of their order: every container after what it holds,
  // the window last.
  struct Widgets {
    std::unique_ptr<Window> window;
    std::unique_ptr<TrayIcon> tray;  // none when its window could not be made
    std::unique_ptr<Container> header, accountRow, powerRow, lineRow, lineColumn, cityRow;
    std::unique_ptr<ImageView> logo;
    std::unique_ptr<Label> title, account, countdown, lineCaption, status, exitLine, cityCaption,
        city;
    std::unique_ptr<pillButton> accountPill, timerPill, holdPill, settingsPill, switchPill,
        restorePill, pickPill, refreshPill;
    std::unique_ptr<powerWidget> power;
    std::unique_ptr<TextField> logView;
  };
  Widgets w_;
  std::optional<bool> restoreShown_;  // how the line row is laid out; none before the first time
  bool exitLineLaidOut_ = false;
};

Error MainWindow::build() {
  w_.window = TRY(Window::create(nullptr, L"Norvane", kWindowBackground));
  shared_->queue = w_.window->sharedQueue();
  w_.window->setTitle("Norvane");
  w_.window->setFixedSize(430, 760);
  // The icon from the logo at 96 DPI; without it the default icon stays.
  std::optional<RgbaImage> big = loadLogoMarkImage(32), small = loadLogoMarkImage(16);
  w_.window->setIcon(big ? iconFromImage(*big) : Icon(), small ? iconFromImage(*small) : Icon());

  state_.autoMinutes =
      static_cast<int>(std::clamp<long long>(settings_.AutoSwitchMin, INT_MIN, INT_MAX));
  state_.city = initialCityChoice(settings_);

  const FontSpec titleFont = yaheiFont(16, true), small9 = yaheiFont(9, false),
                 status11 = yaheiFont(11, true);
  Window& w = *w_.window;

  // Row 1: logo, title, pills for the account and the timer.
  w_.header = TRY(Container::create(w, kWindowBackground));
  if (Bitmap probe = loadLogoMarkBitmap()) {
    if (std::optional<RgbaImage> logo = loadLogoMarkImage(scaled(40, w.currentDpi())))
      w_.logo = TRY(ImageView::create(*w_.header, *logo, 40, 40));
  }
  w_.title = TRY(Label::create(*w_.header, "Norvane", titleFont, kTitleBlue));
  w_.accountPill = TRY(pillButton::newPillButton(*w_.header, "账号", pillGhost, 64, 30));
  w_.timerPill = TRY(pillButton::newPillButton(*w_.header, "IP定时切换", pillGhost, 100, 30));
  Container::Node headerBox = Container::hbox(kNine, 10);
  if (w_.logo) headerBox.children.push_back(Container::item(*w_.logo));
  headerBox.children.insert(headerBox.children.end(),
                            {Container::item(*w_.title), Container::stretch(),
                             Container::item(*w_.accountPill), Container::item(*w_.timerPill)});

  // Row 2: the account.
  w_.accountRow = TRY(Container::create(w, kWindowBackground));
  w_.account = TRY(Label::create(*w_.accountRow, accountLabel(settings_.Account, "未登录"), small9,
                                 kCaptionGrey));
  // The time to the next switch and its hold, beside the settings; wide enough for a countdown
  // not to move the row each second.
  w_.countdown = TRY(Label::create(*w_.accountRow, "", small9, kCaptionGrey, 80));
  w_.holdPill =
      TRY(pillButton::newPillButton(*w_.accountRow, holdButtonText(false), pillGhost, 80, 30));
  // The header has no room left for a third pill: the settings sit at the end of this row.
  w_.settingsPill = TRY(pillButton::newPillButton(*w_.accountRow, "设置", pillGhost, 64, 30));
  Container::Node accountBox = Container::hbox(kNine, 6);
  accountBox.children = {Container::item(*w_.account), Container::stretch(),
                         Container::item(*w_.countdown), Container::item(*w_.holdPill),
                         Container::item(*w_.settingsPill)};

  // Row 3: the power button.
  w_.powerRow = TRY(Container::create(w, kWindowBackground));
  w_.power = TRY(powerWidget::newPowerWidget(*w_.powerRow));
  Container::Node powerBox = Container::hbox(kNine, 6);
  powerBox.children = {Container::stretch(), Container::item(*w_.power), Container::stretch()};

  // Row 4: the line, and the switch button.
  w_.lineRow = TRY(Container::create(w, kWindowBackground));
  w_.lineColumn = TRY(Container::create(*w_.lineRow, kWindowBackground));
  w_.lineCaption = TRY(Label::create(*w_.lineColumn, "当前线路", small9, kCaptionGrey));
  w_.status = TRY(Label::create(*w_.lineColumn, "未连接", status11, kStatusBlue));
  // Under the line: what the exit check saw, while the settings ask for one.
  w_.exitLine = TRY(Label::create(*w_.lineColumn, "", small9, kCaptionGrey));
  w_.exitLine->setVisible(false);
  w_.switchPill = TRY(pillButton::newPillButton(*w_.lineRow, "换 IP", pillPrimary, 84, 32));
  w_.switchPill->SetEnabled(false);
  // While blocked, "断开并恢复网络" under the status (which then needs the row's width).
  w_.restorePill =
      TRY(pillButton::newPillButton(*w_.lineColumn, "断开并恢复网络", pillGhost, 128, 32));
  w_.restorePill->setVisible(false);

  // Row 5: the city.
  w_.cityRow = TRY(Container::create(w, kWindowBackground));
  w_.cityCaption = TRY(Label::create(*w_.cityRow, "线路城市：", small9, kCaptionGrey));
  w_.city = TRY(Label::create(*w_.cityRow, state_.city.label, small9, kCityText));
  w_.pickPill = TRY(pillButton::newPillButton(*w_.cityRow, "选择线路", pillGhost, 88, 32));
  w_.refreshPill = TRY(pillButton::newPillButton(*w_.cityRow, "刷新", pillGhost, 64, 32));
  Container::Node cityBox = Container::hbox(kNine, 6);
  cityBox.children = {Container::item(*w_.cityCaption), Container::item(*w_.city),
                      Container::stretch(), Container::item(*w_.pickPill),
                      Container::item(*w_.refreshPill)};

  // Row 6: the log view takes the height left over.
  w_.logView = TRY(TextField::create(w, TextField::Kind::LogView, "", 0, 130));

  w_.header->setLayout(headerBox);
  w_.accountRow->setLayout(accountBox);
  w_.powerRow->setLayout(powerBox);
  layOutLineRow(false);
  w_.cityRow->setLayout(cityBox);
  for (Container* row : {w_.header.get(), w_.accountRow.get(), w_.powerRow.get(), w_.lineRow.get(),
                         w_.lineColumn.get(), w_.cityRow.get()})
    watchHoverLeave(*row);

  Container::Node root = Container::vbox({18, 14, 18, 12}, 10);
  root.children = {Container::item(*w_.header),   Container::item(*w_.accountRow),
                   Container::item(*w_.powerRow), Container::item(*w_.lineRow),
                   Container::item(*w_.cityRow),  Container::item(*w_.logView)};
  w_.window->setLayout(root);

  w_.power->setOnClick([this] { onPowerClick(); });
  w_.switchPill->SetOnClick([this] { switchAction(); });
  w_.pickPill->SetOnClick([this] { pickCity(); });
  w_.refreshPill->SetOnClick([this] { fetchCities(nullptr, true); });
  w_.timerPill->SetOnClick([this] { setTimer(); });
  w_.accountPill->SetOnClick([this] { editAccount(); });
  w_.settingsPill->SetOnClick([this] { editSettings(); });
  w_.holdPill->SetOnClick([this] { setHold(!shared_->held); });
  w_.restorePill->SetOnClick([this] { restoreNetwork(); });
  w_.window->setOnClose([this] { closing(); });
  w_.window->setOnEndSession([this] { sessionEnding(); });
  w_.window->setKeepOnClose([this] { return keepOnClose(); });
  buildTray();
  // A connected session follows a new default route, and handshakes afresh after a wake.
  w_.window->setOnResume([shared = shared_] {
    if (auto client = shared->currentClient())
      shared->runInBackground([client](std::stop_token) { client->NetworkChanged(true); });
  });
  if (auto watcher = NetworkWatcher::start([shared = shared_] {
        if (auto client = shared->currentClient()) client->NetworkChanged(false);
      });
      watcher.ok())
    watcher_ = std::move(*watcher);
  startControlApi();
  return {};
}

void MainWindow::start(bool autoConnect) {
  post([this] { w_.timerPill->SetText(timerButtonText(state_.autoMinutes)); });
  fetchCities(nullptr, false);
  // The countdown and the exit line follow the session each second.
  Clock* tick = shared_->env.session.clock ? shared_->env.session.clock : &systemClock();
  runInBackground([this, self = shared_from_this(), tick](std::stop_token stop) {
    while (tick->sleepFor(std::chrono::seconds(1), stop)) post([this] { refreshCountdown(); });
  });
  if (autoConnect) {
    auto queue = shared_->queue;
    Clock* clock = shared_->env.session.clock ? shared_->env.session.clock : &systemClock();
    runInBackground([queue, clock, this, self = shared_from_this()](std::stop_token stop) {
      if (!clock->sleepFor(std::chrono::milliseconds(600), stop)) return;
      queue->post([this] { connectAction(); });
    });
  }
}

void MainWindow::dropWidgets() {
  if (w_.window) w_.window->queue().close();
  Widgets gone = std::move(w_);
}

void MainWindow::run() {
  w_.window->show();
  w_.window->runMessageLoop();
  // Gone with the window, while the disconnects still run: the client is on its way out.
  w_.tray.reset();
}

// ---- notification area ----

void MainWindow::buildTray() {
  TrayIcon::Handlers h;
  h.activate = [this] { raise(); };
  h.menu = [this] { return trayMenu(phase_, w_.switchPill->isEnabled(), shared_->held); };
  h.command = [this](TrayCommand c) { trayCommand(c); };
  h.raise = [this] { raise(); };
  h.log = shared_->env.log;
  auto tray = TrayIcon::create(std::move(h), trayView(phase_, line_, countdown_));
  if (!tray) {
    logf("托盘图标不可用: %s", tray.error().text().c_str());
    return;
  }
  w_.tray = std::move(*tray);
}

void MainWindow::showTray() {
  if (w_.tray) w_.tray->show(trayView(phase_, line_, countdown_));
}

void MainWindow::raise() { w_.window->raise(); }

void MainWindow::trayCommand(TrayCommand command) {
  // While a dialog runs, it has the say: the window comes forward with it instead.
  if (w_.window->modalChildRunning()) return raise();
  switch (command) {
    case TrayCommand::Connect:
      if (!shared_->currentClient()) connectAction();
      break;
    case TrayCommand::Disconnect:
      disconnectAction();
      break;
    case TrayCommand::Restore:
      restoreNetwork();
      break;
    case TrayCommand::Switch:
      if (w_.switchPill->isEnabled()) switchAction();
      break;
    case TrayCommand::Hold:
      setHold(!shared_->held);
      break;
    case TrayCommand::PickCity:
      raise();  // the picker belongs to the window
      pickCity();
      break;
    case TrayCommand::ShowWindow:
      raise();
      break;
    case TrayCommand::Quit:
      w_.window->quit();
      break;
  }
}

void MainWindow::notify(NoticeKind kind, const std::string& detail) {
  if (!w_.tray) return;
  if (!notices_.allow(kind, w_.window->inFront(), NoticeGate::Clock::now())) return;
  w_.tray->notify(makeNotice(kind, detail));
}

bool MainWindow::keepOnClose() {
  if (!w_.tray || !w_.tray->iconShown() || !shared_->env.loadSettings().CloseToTray) return false;
  w_.window->hide();
  if (!toldStillRunning_) {
    toldStillRunning_ = true;
    notify(NoticeKind::StillRunning);
  }
  return true;
}

// ---- log ----

LogSink MainWindow::logSink() {
  auto queue = shared_->queue;
  auto log = shared_->env.log;
  return [queue, log, weak = weak_from_this()](const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    std::string message = vstrformat(format, copy);
    va_end(copy);
    log(message);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    std::string entry = logViewEntry(local, message);
    // Runs only while the window exists: the queue is closed before it goes.
    queue->post([weak, entry = std::move(entry)]() mutable {
      if (auto self = weak.lock()) self->appendToView(std::move(entry));
    });
  };
}

void MainWindow::logf(const char* format, ...) {
  LogSink sink = logSink();
  va_list args;
  va_start(args, format);
  sink(format, args);
  va_end(args);
}

void MainWindow::appendToView(std::string entry) {
  std::string text;
  {
    std::lock_guard lock(logMu_);
    text = logLines_.append(std::move(entry));
  }
  w_.logView->setTextScrolledToEnd(text);
}

// ---- phases ----

void MainWindow::showPhase(WindowPhase phase) {
  phase_ = phase;
  shared_->shownPhase = phase;
  if (phase != WindowPhase::Connected) line_.reset();
  refreshCountdown();
  showTray();
  const PhaseView v = phaseView(phase);
  w_.power->SetState(v.connected, v.busy, v.blocked);
  w_.switchPill->SetEnabled(v.switchEnabled);
  setStatus(v.status.value_or(steadyStatus_), v.warning);
  layOutLineRow(v.offerRestore);
  showExitLine();
  // A control API disconnect has ended once the window no longer shows it.
  if (phase != WindowPhase::Disconnecting)
    for (auto& done : std::exchange(disconnectWaits_, {})) done(Error());
}

void MainWindow::setStatus(const std::string& text, bool warning) {
  ++statusSerial_;
  steadyStatus_ = text;
  steadyWarning_ = warning;
  w_.status->setText(text);
  w_.status->setColour(warning ? kWarningText : kStatusBlue);
}

void MainWindow::flashStatus(const std::string& text) {
  if (text.empty()) return;
  const unsigned serial = ++statusSerial_;
  w_.status->setText(text);
  w_.status->setColour(kWarningText);
  Clock* clock = shared_->env.session.clock ? shared_->env.session.clock : &systemClock();
  runInBackground([this, self = shared_from_this(), clock, serial](std::stop_token stop) {
    if (!clock->sleepFor(std::chrono::seconds(5), stop)) return;
    post([this, serial] {
      if (serial != statusSerial_) return;  // a newer status or failure shows
      w_.status->setText(steadyStatus_);
      w_.status->setColour(steadyWarning_ ? kWarningText : kStatusBlue);
    });
  });
}

void MainWindow::showDown(bool resetTitle) {
  showPhase(phaseWithoutSession(blockActive()));
  if (resetTitle) w_.window->setTitle("Norvane");
}

void MainWindow::layOutLineRow(bool offerRestore) {
  if (restoreShown_ == offerRestore && exitLineLaidOut_ == exitLineShown_) return;
  restoreShown_ = offerRestore;
  exitLineLaidOut_ = exitLineShown_;
  w_.switchPill->setVisible(!offerRestore);
  w_.restorePill->setVisible(offerRestore);
  w_.exitLine->setVisible(exitLineShown_);
  Container::Node column = Container::vbox(kNine, 6);
  column.children = {Container::item(*w_.lineCaption), Container::item(*w_.status)};
  if (exitLineShown_) column.children.push_back(Container::item(*w_.exitLine));
  if (offerRestore) column.children.push_back(Container::item(*w_.restorePill));
  Container::Node row = Container::hbox(kNine, 6);
  row.children = {Container::item(*w_.lineColumn), Container::stretch()};
  if (!offerRestore) row.children.push_back(Container::item(*w_.switchPill));
  w_.lineColumn->setLayout(column);
  w_.lineRow->setLayout(row);
  // The row changes height: the log view gives or takes the difference. The rows below move,
  // and what a move copied along is not trusted (Wine left a stale band over the city row).
  w_.lineColumn->relayoutWithAncestors();
  RedrawWindow(w_.window->hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

bool MainWindow::blockActive() { return shared_->slot.blocked(); }

void MainWindow::onPowerClick() {
  if (shared_->currentClient())
    disconnectAction();
  else
    connectAction();
}

void MainWindow::connectAction() {
  if (!shared_->slot.canBegin()) return;
  Settings s = shared_->env.loadSettings();
  if (s.Account.empty() || s.Password.empty()) {
    logf("请先设置账号密码");
    // After a city change the old session is gone by now: nothing may still look connected.
    showDown(true);
    // Then the account dialog itself: the user's next step, over the window (from the tray too).
    post([this] {
      if (!w_.window->inFront()) raise();
      showError("缺少账号", "请点右上角“账号”设置账号密码");
      editAccount();
    });
    return;
  }
  showPhase(WindowPhase::Connecting);

  auto client = Client::NewClient(defaultCenter(), true, logSink(), shared_->env.session);
  client->SetCity(state_.city.code);
  client->SetAutoSwitch(state_.autoMinutes);
  client->SetKillSwitch(s.KillSwitch);
  client->SetAllowLan(s.AllowLan);
  client->SetDirectHosts(
      shared_->env.loadSettings().DirectHosts.value_or(std::vector<std::string>{}));
  prepareClient(*client, s);
  // Connecting from here on, though the attempt's task has not run yet: a disconnect, city
  // change or close meanwhile cancels that attempt rather than finding an idle client.
  if (!shared_->slot.begin(std::move(client), s.Account, s.Password)) showDown(true);
}

void MainWindow::connectFailed(const Error& err, bool held) {
  // When the slot no longer held this client, whoever took it disconnects it, and the window
  // shows that instead.
  logf("连接失败: %s", err.text().c_str());
  if (!held) return;
  // The box says what happened and what to do; the details are in the log line above.
  std::string text = connectFailureText(err, shared_->env.logPath);
  post([this, text, sentence = failureSentence(err, FailedAction::Connect)] {
    // A reconnect that failed leaves the block as it was: still blocked then.
    if (!shared_->currentClient()) showDown(false);
    notify(NoticeKind::Failure, "连接失败：" + sentence);  // an automatic connect, unseen
    showError("连接失败", text);
  });
}

void MainWindow::connected(const Client* client, const std::optional<TunnelConfig>& config) {
  // Shown states are checked again on the interface thread, where every other change of the
  // slot happens.
  post([this, id = client, ip = config ? config->PublicIP : std::string()] {
    if (!shared_->holds(id)) return;
    showPhase(WindowPhase::Connected);
    notify(NoticeKind::Connected, ip);
  });
  logf("已连接：出口 IP %s", config ? config->PublicIP.c_str() : "");
  LogSink sink = logSink();
  CommandRunner* runner = shared_->env.runner ? shared_->env.runner : &systemRunner();
  Clock* clock = shared_->env.session.clock ? shared_->env.session.clock : &systemClock();
  runInBackground([sink, runner, clock](std::stop_token stop) {
    printPingResult(sink, *runner, *clock, stop);
  });
}

void MainWindow::lineChanged(const Client* client, const TunnelConfig& config) {
  post([this, client, config] {
    if (!shared_->holds(client)) return;
    // A new exit IP of a running session (a switch, the timer, the server): the first record
    // of a session is told by the connect itself.
    const bool ipChanged = line_ && !config.PublicIP.empty() && line_->PublicIP != config.PublicIP;
    line_ = config;
    showTray();
    if (ipChanged) notify(NoticeKind::ExitIpChanged, config.PublicIP);
    setStatus(lineIPLabel(config), false);
    showExitLine();
    w_.window->setTitle("Norvane - " + config.PublicIP);
    if (std::optional<cityChoice> choice = cityChoiceFromRecord(config, state_.city)) {
      state_.city = *choice;
      w_.city->setText(choice->label);
    }
  });
}

void MainWindow::lineDown(const Error& error, bool held) {
  logf("连接中断: %s", error.text().c_str());
  if (!held) return;
  // The client has closed its tunnel already; a connection started from here on never builds
  // over its teardown. A click may have started one before this runs: then it shows.
  // With the kill switch the block holds now: the window then offers to connect again or to
  // restore the network.
  post([this] {
    if (shared_->currentClient()) return;
    showDown(true);
    const bool blocked = phase_ == WindowPhase::Blocked;
    if (!blocked) flashStatus("线路已断开，已恢复直连");  // the blocked status says it already
    notify(blocked ? NoticeKind::Blocked : NoticeKind::LineDown);
  });
}

void MainWindow::disconnectAction() { shared_->slot.disconnect(); }

void MainWindow::tearingDown(SessionSlot::Teardown why) {
  if (why == SessionSlot::Teardown::Disconnect) {
    showPhase(WindowPhase::Disconnecting);
    logf("正在断开…");
    return;
  }
  logf("线路城市已更改，正在重新连接…");
  // Busy for the whole gap, the old teardown and then the new connect: the power button
  // ignores clicks meanwhile.
  showPhase(WindowPhase::Disconnecting);
}

void MainWindow::disconnected() {
  logf("已断开");
  post([this] {
    if (!shared_->currentClient()) showDown(true);
  });
}

void MainWindow::reconnect() {
  post([this] { connectAction(); });
}

void MainWindow::blockLifted() { logf("已解除联网阻断，网络已恢复"); }

void MainWindow::taskThrew(const char* what) {
  shared_->env.log(strformat("后台任务异常: %s", what));
}

void MainWindow::restoreNetwork() {
  // On this thread, where connections start: a connect begun after this builds a block of its
  // own, never lifted by this one.
  if (shared_->slot.restoreNetwork()) showDown(true);
}

void MainWindow::switchAction(WindowControl::Done done) {
  std::shared_ptr<Client> client = shared_->currentClient();
  if (!client) return;
  w_.switchPill->SetEnabled(false);
  runInBackground([this, self = shared_from_this(), client, done](std::stop_token) {
    Error err = client->Switch();
    if (done) done(err);
    if (err) logf("切换失败: %s", err.text().c_str());
    post([this, client, failed = static_cast<bool>(err),
          sentence = failureSentence(err, FailedAction::Switch),
          flash = failureFlash(err, FailedAction::Switch)] {
      if (failed && shared_->holds(client.get())) {
        flashStatus(flash);
        notify(NoticeKind::SwitchFailed, sentence);
      }
      // Enabled again only while this session is the window's and connected.
      w_.switchPill->SetEnabled(shared_->holds(client.get()) &&
                                client->state() == SessionState::Connected);
    });
  });
}

// ---- exit check, countdown, hold, control API ----

void MainWindow::prepareClient(Client& client, const Settings& settings) {
  if (shared_->env.exitSettings) shared_->env.exitSettings(client, settings);
  exitCheckOn_ = !settings.ExitCheckUrl.empty();
  client.SetHold(shared_->held);
  const Client* id = &client;
  client.SetOnExitChecked([weak = weak_from_this(), id](const ExitView& view) {
    if (auto self = weak.lock()) self->onExitChecked(id, view);
  });
}

void MainWindow::onExitChecked(const Client* client, const ExitView& view) {
  if (!shared_->holds(client)) return;
  post([this, client, view] {
    if (!shared_->holds(client)) return;
    showExitLine();
    // The log has the client's own warning; the icon tells it too, as traffic leaves from an
    // address the user did not get.
    if (exitMismatch(view)) notify(NoticeKind::ExitMismatch, view.verified);
  });
}

void MainWindow::showExitLine() {
  std::optional<ExitCheckLine> line;
  if (phase_ == WindowPhase::Connected)
    if (std::shared_ptr<Client> client = shared_->currentClient())
      line = exitCheckLine(client->Exit(), exitCheckOn_);
  if (line) {
    w_.exitLine->setText(line->text);
    w_.exitLine->setColour(line->tone == ExitTone::Verified  ? kVerifiedGreen
                           : line->tone == ExitTone::Warning ? kWarningText
                                                             : kCaptionGrey);
  }
  if (exitLineShown_ == line.has_value()) return;
  exitLineShown_ = line.has_value();
  layOutLineRow(restoreShown_.value_or(false));
}

void MainWindow::refreshCountdown() {
  std::optional<std::chrono::seconds> left;
  if (phase_ == WindowPhase::Connected)
    if (std::shared_ptr<Client> client = shared_->currentClient()) left = client->NextSwitchIn();
  std::string text = nextSwitchText(left, shared_->held);
  if (phase_ == WindowPhase::Connected) showExitLine();  // a check that ended meanwhile
  if (text == countdown_) return;
  countdown_ = std::move(text);
  w_.countdown->setText(countdown_);
  showTray();
}

void MainWindow::setHold(bool on) {
  if (shared_->held.exchange(on) == on) return;
  w_.holdPill->SetText(holdButtonText(on));
  // The running session's timer stops or goes on where it stood (the client says so); without
  // one the hold waits for the next session.
  if (std::shared_ptr<Client> client = shared_->currentClient())
    client->SetHold(on);
  else
    logf(on ? "定时切换已暂停" : "定时切换已恢复");
  refreshCountdown();
}

void MainWindow::startControlApi() {
  if (!shared_->env.controlApi) return;
  const Settings s = shared_->env.loadSettings();
  if (s.ApiPort == 0) return;
  WindowControl::Actions a;
  a.post = [queue = shared_->queue](std::function<void()> action) {
    return queue->post(std::move(action));
  };
  a.connect = [this](WindowControl::Done done) { apiConnect(std::move(done)); };
  a.disconnect = [this](WindowControl::Done done) { apiDisconnect(std::move(done)); };
  a.switchLine = [this](WindowControl::Done done) { apiSwitch(std::move(done)); };
  a.setCity = [this](const std::string& code, WindowControl::Done done) {
    apiSetCity(code);
    done(Error());
  };
  a.hold = [this](bool on, WindowControl::Done done) {
    setHold(on);
    done(Error());
  };
  a.status = [this] { return apiStatus(); };
  a.history = shared_->env.exitHistory;
  control_ = std::make_unique<WindowControl>(std::move(a));
  api_ = shared_->env.controlApi(s, *control_, viewLog());
}

ControlStatus MainWindow::apiStatus() {
  ControlStatus s;
  // The session in the slot says where it stands; without one the window's phase does (the
  // disconnect under way, or none).
  if (std::shared_ptr<Client> client = shared_->currentClient())
    s = controlStatus(*client);
  else
    s.State = shared_->shownPhase == WindowPhase::Disconnecting ? "disconnecting" : "idle";
  s.Held = shared_->held;
  s.Blocked = blockActive();
  return s;
}

void MainWindow::apiConnect(WindowControl::Done done) {
  if (shared_->currentClient()) return done(Error("已经连接"));
  // A script gets the reason; the window's own dialogs are for the user's clicks.
  const Settings s = shared_->env.loadSettings();
  if (s.Account.empty() || s.Password.empty()) {
    logf("请先设置账号密码");
    return done(Error("请先设置账号密码"));
  }
  connectAction();
  std::shared_ptr<Client> client = shared_->currentClient();
  if (!client) return done(Error("未能开始连接"));
  shared_->waitConnect(client, std::move(done));
}

void MainWindow::apiDisconnect(WindowControl::Done done) {
  if (!shared_->currentClient()) return done(Error("未连接"));
  disconnectAction();
  disconnectWaits_.push_back(std::move(done));
}

void MainWindow::apiSwitch(WindowControl::Done done) {
  std::shared_ptr<Client> client = shared_->currentClient();
  if (!client || client->state() != SessionState::Connected) return done(Error("未连接"));
  if (!w_.switchPill->isEnabled()) return done(Error("正在换 IP，请稍候"));
  switchAction(std::move(done));
}

void MainWindow::apiSetCity(const std::string& code) {
  // For the next connect and switch, as in console mode: the settings stay as they are.
  std::string name;
  {
    std::lock_guard lock(shared_->listMu);
    for (const ProvinceGroup& g : shared_->provinces)
      for (const CityEntry& c : g.Cities)
        if (c.Code == code) name = c.Name;
  }
  state_.city = cityChoice{code, name, name.empty() ? code : name};
  w_.city->setText(state_.city.label);
  if (std::shared_ptr<Client> client = shared_->currentClient()) client->SetCity(code);
  logf("线路城市已设为 %s，下次连接或换 IP 时生效", state_.city.label.c_str());
}

// ---- cities ----

void MainWindow::fetchCities(std::function<void(std::vector<ProvinceGroup>)> then, bool userAsked) {
  runInBackground([this, self = shared_from_this(), shared = shared_, then = std::move(then),
                   userAsked](std::stop_token stop) {
    Result<std::vector<ProvinceGroup>> list = shared->env.cities
                                                  ? shared->env.cities(defaultCenter(), stop)
                                                  : apiCities(defaultCenter(), stop);
    if (stop.stop_requested()) return;  // the window is closing
    if (!list) {
      logf("获取城市列表失败: %s", sanitizeCenter(list.error().text()).c_str());
      if (userAsked)
        post([this, flash = failureFlash(list.error(), FailedAction::Cities),
              sentence = failureSentence(list.error(), FailedAction::Cities)] {
          flashStatus(flash);
          notify(NoticeKind::Failure, sentence);
        });
      return;
    }
    {
      std::lock_guard lock(shared->listMu);
      shared->provinces = *list;
    }
    if (!list->empty()) logf("线路列表已更新：%d 个省/市可选", static_cast<int>(list->size()));
    if (then) shared->queue->post([then, groups = *list] { then(groups); });
  });
}

void MainWindow::pickCity() {
  logf("打开线路选择…");
  std::vector<ProvinceGroup> groups;
  {
    std::lock_guard lock(shared_->listMu);
    groups = shared_->provinces;
  }
  auto open = [this](const std::vector<ProvinceGroup>& list) {
    // What the picker reports (a failed save) shows in the window's log too.
    GuiEnvironment env = shared_->env;
    env.log = viewLog();
    openCityDialog(*w_.window, list, state_, *w_.city, env, [this] { cityChanged(); });
  };
  if (!groups.empty())
    open(groups);
  else
    fetchCities(open, true);
}

void MainWindow::cityChanged() {
  // Without a session the choice applies to the next connection.
  shared_->slot.changeCity();
}

// ---- timer, account, closing ----

void MainWindow::setTimer() {
  TimerDialogResult r = openTimerDialog(*w_.window, state_.autoMinutes);
  if (!r.confirmed) return;
  state_.autoMinutes = r.minutes;
  Settings s = shared_->env.loadSettings();
  s.AutoSwitchMin = r.minutes;
  save(s);
  w_.timerPill->SetText(timerButtonText(r.minutes));
  if (std::shared_ptr<Client> client = shared_->currentClient()) client->SetAutoSwitch(r.minutes);
  logf("%s", timerLogLine(r.minutes).c_str());
}

void MainWindow::editAccount() {
  AccountDialogResult r = openAccountDialog(*w_.window, shared_->env.loadSettings());
  if (!r.saved) return;
  save(r.settings);
  w_.account->setText(accountLabel(r.settings.Account, "未设置"));
}

void MainWindow::editSettings() {
  SettingsDialogResult r = openSettingsDialog(*w_.window, shared_->env.loadSettings());
  if (!r.saved) return;
  const Settings before = shared_->env.loadSettings();
  const Settings s = withToggles(before, r.checked);
  if (!save(s)) return;
  std::shared_ptr<Client> client = shared_->currentClient();
  // The kill switch counts when the line goes down, so a running session takes it at once; the
  // LAN rule is part of the block a session builds as it connects.
  if (client) client->SetKillSwitch(s.KillSwitch);
  if (client && s.AllowLan != before.AllowLan)
    logf("设置已保存，局域网访问的更改在下次连接时生效");
  else
    logf("设置已保存");
  const bool startChanged = s.StartWithWindows != before.StartWithWindows ||
                            (s.StartWithWindows && s.AutoConnect != before.AutoConnect);
  if (startChanged && shared_->env.startWithWindows) {
    // schtasks takes a moment: off the interface thread.
    runInBackground([this, self = shared_from_this(), on = s.StartWithWindows,
                     autoConnect = s.AutoConnect](std::stop_token) {
      if (Error err = shared_->env.startWithWindows(on, autoConnect)) {
        logf("开机启动设置失败: %s", err.text().c_str());
        // The setting says what is registered: back as it was.
        post([this, on] {
          Settings now = shared_->env.loadSettings();
          if (now.StartWithWindows == on) {
            now.StartWithWindows = !on;
            save(now);
          }
        });
        return;
      }
      if (!on)
        logf("已关闭开机启动");
      else
        logf(autoConnect ? "已设置开机启动，启动后自动连接" : "已设置开机启动");
    });
  }
}

bool MainWindow::save(const Settings& settings) {
  Error err = shared_->env.saveSettings(settings);
  if (err) logf("保存设置失败: %s", err.text().c_str());
  return !err;
}

std::function<void(std::string_view)> MainWindow::viewLog() {
  return [weak = weak_from_this()](std::string_view message) {
    if (auto self = weak.lock())
      self->logf("%.*s", static_cast<int>(message.size()), message.data());
  };
}

void MainWindow::stopTasks() {
  // No request may start anything behind the closing; those in flight end at once.
  if (control_) control_->close();
  api_.reset();
  shared_->slot.stopAndJoin();
}

void MainWindow::sessionEnding() {
  // Windows ends the process a moment after this returns: the logout and the host's restore
  // get a few seconds, and whatever is left then the next start cleans up.
  constexpr auto kTeardownBound = std::chrono::seconds(5);
  logf("Windows 正在注销或关机，断开连接");
  if (control_) control_->close();
  if (!shared_->slot.closeWithin(kTeardownBound))
    logf("断开未能在 %d 秒内完成，下次启动时清理", static_cast<int>(kTeardownBound.count()));
}

void MainWindow::closing() {
  // The disconnect is joined by runWindow before it returns, which then lifts a block still in
  // place.
  shared_->slot.close();
}

}  // namespace
}  // namespace ui

Error runWindow(bool autoConnect, const Settings& settings, GuiEnvironment environment) {
  // WIC decodes the logo on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ui::setFaultLog(environment.log);
  auto window = std::make_shared<ui::MainWindow>(settings, std::move(environment));
  Error err = window->build();
  if (!err) {
    window->start(autoConnect);
    window->run();
  }
  window->stopTasks();
  window->dropWidgets();
  window.reset();
  if (SUCCEEDED(com)) CoUninitialize();
  return err;
}
