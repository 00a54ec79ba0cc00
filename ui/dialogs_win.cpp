#include "ui/dialogs_win.h"

#include "base/strings.h"
#include "base/utf.h"
#include "ui/city_picker.h"
#include "ui/settings_rows.h"
#include "ui/timer_input.h"

namespace ui {

namespace {

// One look with the main window: its background, and its dark text for labels.
Rgb dialogBackground() { return kWindowBackground; }

const Rgb kDialogText{51, 51, 51};
const Margins kNine{9, 9, 9, 9};

}  // namespace

TimerDialogResult openTimerDialog(Window& owner, int currentMinutes) {
  TimerDialogResult result;
  auto dialog = Window::create(&owner, L"IP 定时切换", dialogBackground());
  if (!dialog) return result;
  Window& dlg = **dialog;
  auto every = Label::create(dlg, "每", defaultFont(), kDialogText);
  auto field =
      TextField::create(dlg, TextField::Kind::SingleLine, timerFieldText(currentMinutes), 60);
  auto rest = Label::create(dlg, "分钟自动换一次 IP（填 0 关闭）", defaultFont(), kDialogText);
  std::unique_ptr<PushButton> ok, cancel;
  if (!every || !field || !rest) return result;
  TextField* input = field->get();
  auto confirm = [&] {
    std::optional<int> n = parseTimerMinutes(input->text());
    if (!n) return;  // refused silently: the user corrects it or cancels
    result = {*n, true};
    dlg.endModal();
  };
  dlg.setOnAccept(confirm);  // Enter; Esc cancels
  auto okButton = PushButton::create(dlg, "确定", confirm, true);
  auto cancelButton = PushButton::create(dlg, "取消", [&] { dlg.endModal(); });
  if (!okButton || !cancelButton) return result;

  Container::Node root = Container::vbox(kNine, 6);
  Container::Node row1 = Container::hbox(kNine, 6);
  row1.children = {Container::item(**every), Container::item(**field), Container::item(**rest),
                   Container::stretch()};
  Container::Node row2 = Container::hbox(kNine, 6);
  row2.children = {Container::stretch(), Container::item(**okButton),
                   Container::item(**cancelButton)};
  root.children = {row1, row2};
  dlg.setFixedSize(380, 200);
  dlg.setLayout(root);
  SetFocus(input->hwnd());
  // Selected as a dialog's first field is: typing a number replaces the one shown.
  input->selectAll();
  dlg.runModal();
  return result;
}

AccountDialogResult openAccountDialog(Window& owner, const Settings& settings) {
  AccountDialogResult result{settings, false};
  auto dialog = Window::create(&owner, L"账号设置", dialogBackground());
  if (!dialog) return result;
  Window& dlg = **dialog;
  auto accountCaption = Label::create(dlg, "账号", defaultFont(), kDialogText, 60);
  auto accountField = TextField::create(dlg, TextField::Kind::SingleLine, settings.Account);
  auto passwordCaption = Label::create(dlg, "密码", defaultFont(), kDialogText, 60);
  auto passwordField = TextField::create(dlg, TextField::Kind::Password, settings.Password);
  if (!accountCaption || !accountField || !passwordCaption || !passwordField) return result;
  TextField* account = accountField->get();
  TextField* password = passwordField->get();
  auto confirm = [&] {
    result.settings.Account = trimSpace(account->text());
    result.settings.Password = password->text();  // exactly as typed
    result.saved = true;
    dlg.endModal();
  };
  dlg.setOnAccept(confirm);  // Enter; Esc cancels
  auto save = PushButton::create(dlg, "保存", confirm, true);
  auto cancel = PushButton::create(dlg, "取消", [&] { dlg.endModal(); });
  if (!save || !cancel) return result;

  Container::Node root = Container::vbox(kNine, 6);
  Container::Node row1 = Container::hbox(kNine, 6);
  row1.children = {Container::item(**accountCaption), Container::item(*account)};
  Container::Node row2 = Container::hbox(kNine, 6);
  row2.children = {Container::item(**passwordCaption), Container::item(*password)};
  Container::Node row3 = Container::hbox(kNine, 6);
  row3.children = {Container::stretch(), Container::item(**save), Container::item(**cancel)};
  root.children = {row1, row2, row3};
  dlg.setFixedSize(400, 180);
  dlg.setLayout(root);
  SetFocus(account->hwnd());
  dlg.runModal();
  if (!result.saved) result.settings = settings;
  return result;
}

SettingsDialogResult openSettingsDialog(Window& owner, const Settings& settings) {
  SettingsDialogResult result;
  auto dialog = Window::create(&owner, L"设置", dialogBackground());
  if (!dialog) return result;
  Window& dlg = **dialog;
  std::vector<std::unique_ptr<CheckBox>> boxes;
  Container::Node root = Container::vbox(kNine, 6);
  const std::vector<bool> values = toggleValues(settings);
  for (size_t i = 0; i < values.size(); ++i) {
    auto box = CheckBox::create(dlg, settingsToggles()[i].label, values[i]);
    if (!box) return result;
    Container::Node row = Container::hbox(kNine, 6);
    row.children = {Container::item(**box), Container::stretch()};
    root.children.push_back(row);
    boxes.push_back(std::move(*box));
  }
  auto confirm = [&] {
    result.checked.clear();
    for (const auto& box : boxes) result.checked.push_back(box->checked());
    result.saved = true;
    dlg.endModal();
  };
  dlg.setOnAccept(confirm);  // Enter; Esc cancels
  auto save = PushButton::create(dlg, "保存", confirm, true);
  auto cancel = PushButton::create(dlg, "取消", [&] { dlg.endModal(); });
  if (!save || !cancel) return result;
  Container::Node buttons = Container::hbox(kNine, 6);
  buttons.children = {Container::stretch(), Container::item(**save), Container::item(**cancel)};
  root.children.push_back(buttons);
  // As tall as its rows: the frame and the button row, then one check box row each.
  dlg.setFixedSize(400, 110 + 35 * static_cast<int>(boxes.size()));
  dlg.setLayout(root);
  if (!boxes.empty()) SetFocus(boxes.front()->hwnd());
  dlg.runModal();
  if (!result.saved) result.checked.clear();
  return result;
}

void openCityDialog(Window& owner, const std::vector<ProvinceGroup>& groups, uiState& state,
                    Label& cityLabel, const GuiEnvironment& env,
                    const std::function<void()>& onChanged) {
  auto dialog = Window::create(&owner, L"线路选择", dialogBackground());
  if (!dialog) {
    env.log(strformat("创建线路选择对话框失败: %s", dialog.error().text().c_str()));
    return;
  }
  Window& dlg = **dialog;
  // The hint is a cue, not text: typing a city name filters at once.
  auto search = TextField::create(dlg, TextField::Kind::SingleLine, "");
  auto provinceList = ListBox::create(dlg, 200);
  auto cityList = ListBox::create(dlg);
  if (!search || !provinceList || !cityList) {
    const Error& e = !search         ? search.error()
                     : !provinceList ? provinceList.error()
                                     : cityList.error();
    env.log(strformat("创建线路选择对话框失败: %s", e.text().c_str()));
    return;
  }
  (*search)->setCueBanner(kCitySearchPlaceholder);
  (*search)->setTextColour(kCaptionGrey);

  CityPicker picker(groups, state.city.code);
  ListBox* provinces = provinceList->get();
  ListBox* cities = cityList->get();
  auto showRows = [&] {
    std::vector<std::string> labels;
    for (const auto& row : picker.rows()) labels.push_back(row.label);
    cities->setItems(labels);
    cities->setCurrentIndex(picker.selected());
  };
  provinces->setItems(picker.provinces());
  // On the current city's province, when the list has it; otherwise no province row at first.
  if (picker.province() > 0) provinces->setCurrentIndex(picker.province());
  showRows();

  bool accepted = false;
  provinces->setOnSelectionChanged([&] {
    picker.selectProvince(provinces->currentIndex());
    showRows();
  });
  cities->setOnSelectionChanged([&] { picker.selectRow(cities->currentIndex()); });
  TextField* searchField = search->get();
  searchField->setOnChange([&] {
    if (picker.searchChanged(searchField->text())) showRows();
  });
  auto confirm = [&] {
    picker.selectRow(cities->currentIndex());
    CityConfirm outcome = picker.confirm(state.city);
    if (outcome.changed) {
      Settings s = env.loadSettings();
      s.CityCode = outcome.choice.code;
      s.CityName = outcome.choice.name;
      if (Error err = env.saveSettings(s))
        env.log(strformat("保存设置失败: %s", err.text().c_str()));
      state.city = outcome.choice;
      cityLabel.setText(outcome.choice.label);
      accepted = true;
    }
    dlg.endModal();
  };
  dlg.setOnAccept(confirm);  // Enter; Esc cancels
  auto ok = PushButton::create(dlg, "确定", confirm, true);
  auto cancel = PushButton::create(dlg, "取消", [&] { dlg.endModal(); });
  if (!ok || !cancel) {
    env.log(strformat("创建线路选择对话框失败: %s",
                      (!ok ? ok.error() : cancel.error()).text().c_str()));
    return;
  }

  Container::Node root = Container::vbox(kNine, 6);
  Container::Node lists = Container::hbox(kNine, 6);
  lists.children = {Container::item(*provinces), Container::item(*cities)};
  Container::Node buttons = Container::hbox({}, 6);
  buttons.children = {Container::stretch(), Container::item(**ok), Container::item(**cancel)};
  root.children = {Container::item(*searchField), lists, buttons};
  dlg.setFixedSize(660, 520);
  dlg.setLayout(root);
  SetFocus(searchField->hwnd());
  dlg.runModal();
  if (accepted && onChanged) onChanged();
}

}  // namespace ui
