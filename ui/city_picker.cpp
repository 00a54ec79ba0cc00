#include "ui/city_picker.h"

#include "base/strings.h"

namespace {

CityRow allCitiesRow() { return {std::nullopt, kAllCitiesLabel}; }

CityRow qualifiedRow(const ProvinceGroup& g, const CityEntry& c) {
  return {c, strformat("%s · %s (%lld)", g.Name.c_str(), c.Name.c_str(), c.Count)};
}

}  // namespace

std::vector<std::string> provinceLabels(const std::vector<ProvinceGroup>& groups) {
  std::vector<std::string> labels{kAllCitiesLabel};
  for (const auto& g : groups) {
    long long total = 0;
    for (const auto& c : g.Cities) total += c.Count;
    labels.push_back(strformat("%s (%lld)", g.Name.c_str(), total));
  }
  return labels;
}

std::vector<CityRow> cityRowsForProvince(const std::vector<ProvinceGroup>& groups, int index) {
  std::vector<CityRow> rows{allCitiesRow()};
  if (index == 0) {
    for (const auto& g : groups)
      for (const auto& c : g.Cities) rows.push_back(qualifiedRow(g, c));
  } else if (index >= 1 && static_cast<size_t>(index) <= groups.size()) {
    // Label 0 is the all-cities entry, so index 1 means groups[0].
    for (const auto& c : groups[index - 1].Cities)
      rows.push_back({c, strformat("%s (%lld)", c.Name.c_str(), c.Count)});
  }
  return rows;
}

std::vector<CityRow> citySearchRows(const std::vector<ProvinceGroup>& groups,
                                    const std::string& query) {
  std::vector<CityRow> rows;
  for (const auto& g : groups)
    for (const auto& c : g.Cities)
      if (c.Name.find(query) != std::string::npos || g.Name.find(query) != std::string::npos)
        rows.push_back(qualifiedRow(g, c));
  return rows;
}

CityConfirm confirmCityRow(const CityRow* selected, const cityChoice& current) {
  if (selected && selected->city) {
    const CityEntry& c = *selected->city;
    if (c.Code == current.code) return {};  // 确定 without a change keeps the line
    return {true, {c.Code, c.Name, c.Name}};
  }
  if (!current.code.empty()) return {true, {"", "", kAllCitiesLabel}};
  return {};
}

CityPicker::CityPicker(std::vector<ProvinceGroup> groups, std::string currentCode)
    : groups_(std::move(groups)),
      current_(std::move(currentCode)),
      provinces_(provinceLabels(groups_)) {
  selectProvince(0);
  if (current_.empty()) return;
  for (size_t g = 0; g < groups_.size(); ++g) {
    for (size_t c = 0; c < groups_[g].Cities.size(); ++c) {
      if (groups_[g].Cities[c].Code != current_) continue;
      selectProvince(static_cast<int>(g) + 1);
      selected_ = static_cast<int>(c) + 1;  // after the all-cities row
      return;
    }
  }
}

void CityPicker::install(std::vector<CityRow> rows) {
  rows_ = std::move(rows);
  for (CityRow& row : rows_)
    if (!current_.empty() && row.city && row.city->Code == current_) row.label += kCurrentCityMark;
  selected_ = rows_.empty() ? -1 : 0;
}

void CityPicker::selectProvince(int index) {
  province_ = index;
  install(cityRowsForProvince(groups_, index));
}

bool CityPicker::searchChanged(const std::string& text) {
  const std::string q = trimSpace(text);
  if (q == kCitySearchPlaceholder) return false;
  // A search leaves province_ alone, so emptying the box brings back that province's rows.
  if (q.empty())
    selectProvince(province_);
  else
    install(citySearchRows(groups_, q));
  return true;
}

CityConfirm CityPicker::confirm(const cityChoice& current) const {
  const CityRow* row =
      selected_ >= 0 && static_cast<size_t>(selected_) < rows_.size() ? &rows_[selected_] : nullptr;
  return confirmCityRow(row, current);
}
