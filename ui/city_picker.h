#pragma once
// The city picker's rows and its rules, apart from the dialog's windows: the province list,
// the city rows of a province or of a search, and what confirming a row does.

#include <optional>
#include <string>
#include <vector>

#include "api/operations.h"
#include "ui/view_state.h"

inline constexpr const char* kCitySearchPlaceholder = "搜索城市…";
inline constexpr const char* kCurrentCityMark = "（当前）";

// One row of the city list: a city, or the all-cities row (no city).
struct CityRow {
  std::optional<CityEntry> city;
  std::string label;
};

// "全部（按账号范围）", then "Name (sum of its cities' counts)" per group, in order.
std::vector<std::string> provinceLabels(const std::vector<ProvinceGroup>& groups);

// Index 0: the all-cities row, then every city as "Province · City (count)". Index i in
// 1..groups: the all-cities row, then group i's cities as "City (count)". Any other index:
// only the all-cities row.
std::vector<CityRow> cityRowsForProvince(const std::vector<ProvinceGroup>& groups, int index);

// Every city whose name or whose group's name contains query (case-sensitive), as
// "Province · City (count)"; no all-cities row.
std::vector<CityRow> citySearchRows(const std::vector<ProvinceGroup>& groups,
                                    const std::string& query);

// What confirming does: store a new choice (and save it, and tell the window), or nothing.
struct CityConfirm {
  bool changed = false;
  cityChoice choice;  // when changed; an empty code clears CityCode and CityName
};
// A city row stores that city unless it is the current one; the all-cities row, or no
// selection, clears a set city and otherwise changes nothing.
CityConfirm confirmCityRow(const CityRow* selected, const cityChoice& current);

// The picker's state while it runs: the remembered province, the rows shown and the selected
// row. The dialog mirrors rows() and selected() into its list boxes after every call.
class CityPicker {
 public:
  // Opens on the current city, when the list has it: its province chosen and its row selected.
  // Rows of the current city are marked "（当前）".
  explicit CityPicker(std::vector<ProvinceGroup> groups, std::string currentCode = {});

  // The province list's selection changed (0 = the all-cities row; -1 = none).
  void selectProvince(int index);
  // The search box's text changed. Returns false when nothing changed (the placeholder text).
  bool searchChanged(const std::string& text);
  // The city list's selection (-1 = none).
  void selectRow(int row) { selected_ = row; }

  const std::vector<std::string>& provinces() const { return provinces_; }
  int province() const { return province_; }
  const std::vector<CityRow>& rows() const { return rows_; }
  int selected() const { return selected_; }
  CityConfirm confirm(const cityChoice& current) const;

 private:
  void install(std::vector<CityRow> rows);

  std::vector<ProvinceGroup> groups_;
  std::string current_;
  std::vector<std::string> provinces_;
  int province_ = 0;
  std::vector<CityRow> rows_;
  int selected_ = -1;
};
