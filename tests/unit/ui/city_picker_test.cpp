// The city picker's rows, search and confirmation, without its windows.

#include "ui/city_picker.h"

#include <gtest/gtest.h>

namespace {

CityEntry city(std::string code, std::string name, long long count) {
  CityEntry c;
  c.Code = std::move(code);
  c.Name = std::move(name);
  c.Count = count;
  return c;
}

std::vector<ProvinceGroup> sampleGroups() {
  return {
      {"gd", "广东", {city("gz", "广州", 3), city("sz", "深圳", 4)}},
      {"zj", "浙江", {city("hz", "杭州", 2), city("nb", "宁波", 1)}},
      {"bj", "北京", {city("bj", "北京", 5)}},
  };
}

std::vector<std::string> labels(const std::vector<CityRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.label);
  return out;
}

const cityChoice kNoCity{"", "", kAllCitiesLabel};
const cityChoice kShenzhen{"sz", "深圳", "深圳"};

}  // namespace

TEST(CityPicker, ProvinceListSumsTheCounts) {
  EXPECT_EQ(provinceLabels(sampleGroups()),
            (std::vector<std::string>{"全部（按账号范围）", "广东 (7)", "浙江 (3)", "北京 (5)"}));
  EXPECT_EQ(provinceLabels({}), (std::vector<std::string>{"全部（按账号范围）"}));
}

TEST(CityPicker, RowsPerProvinceIndex) {
  const auto groups = sampleGroups();
  struct {
    int index;
    std::vector<std::string> want;
  } cases[] = {
      {0,
       {"全部（按账号范围）", "广东 · 广州 (3)", "广东 · 深圳 (4)", "浙江 · 杭州 (2)",
        "浙江 · 宁波 (1)", "北京 · 北京 (5)"}},
      {2, {"全部（按账号范围）", "杭州 (2)", "宁波 (1)"}},  // the second group, without its name
      {3, {"全部（按账号范围）", "北京 (5)"}},
      {4, {"全部（按账号范围）"}},   // past the last group
      {-1, {"全部（按账号范围）"}},  // no province selected
  };
  for (const auto& c : cases)
    EXPECT_EQ(labels(cityRowsForProvince(groups, c.index)), c.want) << c.index;
  EXPECT_EQ(labels(cityRowsForProvince({}, 0)), (std::vector<std::string>{"全部（按账号范围）"}));
}

TEST(CityPicker, SearchMatchesCityOrProvinceName) {
  const auto groups = sampleGroups();
  struct {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"广东", {"广东 · 广州 (3)", "广东 · 深圳 (4)"}},  // a province's name lists all its cities
      {"州", {"广东 · 广州 (3)", "浙江 · 杭州 (2)"}},
      {"北京", {"北京 · 北京 (5)"}},  // matched by both names, listed once
      {"上海", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(citySearchRows(groups, c.query)), c.want) << c.query;
}

TEST(CityPicker, SessionOfSelectingSearchingAndConfirming) {
  CityPicker picker(sampleGroups());
  EXPECT_EQ(picker.rows().size(), 6u);
  EXPECT_EQ(picker.selected(), 0);

  picker.selectProvince(2);
  EXPECT_EQ(labels(picker.rows()),
            (std::vector<std::string>{"全部（按账号范围）", "杭州 (2)", "宁波 (1)"}));
  EXPECT_EQ(picker.selected(), 0);

  // The placeholder itself (the field's initial text) changes nothing.
  EXPECT_FALSE(picker.searchChanged("搜索城市…"));
  EXPECT_FALSE(picker.searchChanged(" 搜索城市… "));
  EXPECT_EQ(picker.rows().size(), 3u);

  // Typing after the placeholder searches for the combined text: nothing matches.
  EXPECT_TRUE(picker.searchChanged("搜索城市…广"));
  EXPECT_TRUE(picker.rows().empty());
  EXPECT_EQ(picker.selected(), -1);

  EXPECT_TRUE(picker.searchChanged("广东"));
  EXPECT_EQ(picker.selected(), 0);  // the first match
  CityConfirm first = picker.confirm(kNoCity);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.choice, (cityChoice{"gz", "广州", "广州"}));

  // Clearing the box (white space only) restores the province chosen before the search.
  EXPECT_TRUE(picker.searchChanged(" \u3000"));
  EXPECT_EQ(labels(picker.rows()),
            (std::vector<std::string>{"全部（按账号范围）", "杭州 (2)", "宁波 (1)"}));

  picker.selectRow(2);
  EXPECT_EQ(picker.confirm(kShenzhen).choice, (cityChoice{"nb", "宁波", "宁波"}));
}

TEST(CityPicker, OpensOnTheCurrentCityAndKeepsItWithoutAChange) {
  struct Case {
    const char* current;
    int province, selected;
    std::vector<std::string> rows;
  } cases[] = {
      {"sz", 1, 2, {"全部（按账号范围）", "广州 (3)", "深圳 (4)（当前）"}},
      {"bj", 3, 1, {"全部（按账号范围）", "北京 (5)（当前）"}},
      // Not in the list (an old code, or one from the command line): all cities.
      {"xx",
       0,
       0,
       {"全部（按账号范围）", "广东 · 广州 (3)", "广东 · 深圳 (4)", "浙江 · 杭州 (2)",
        "浙江 · 宁波 (1)", "北京 · 北京 (5)"}},
      {"",
       0,
       0,
       {"全部（按账号范围）", "广东 · 广州 (3)", "广东 · 深圳 (4)", "浙江 · 杭州 (2)",
        "浙江 · 宁波 (1)", "北京 · 北京 (5)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    CityPicker picker(sampleGroups(), c.current);
    EXPECT_EQ(picker.province(), c.province);
    EXPECT_EQ(picker.selected(), c.selected);
    EXPECT_EQ(labels(picker.rows()), c.rows);
  }
  // 确定 at once keeps the line; the mark follows into a search.
  CityPicker picker(sampleGroups(), "sz");
  EXPECT_FALSE(picker.confirm(kShenzhen).changed);
  EXPECT_TRUE(picker.searchChanged("深"));
  EXPECT_EQ(labels(picker.rows()), (std::vector<std::string>{"广东 · 深圳 (4)（当前）"}));
  EXPECT_FALSE(picker.confirm(kShenzhen).changed);
  picker.selectProvince(2);
  picker.selectRow(1);
  EXPECT_EQ(picker.confirm(kShenzhen).choice, (cityChoice{"hz", "杭州", "杭州"}));
}

TEST(CityPicker, ConfirmOutcomes) {
  const CityRow all{std::nullopt, kAllCitiesLabel};
  const CityRow sz{city("sz", "深圳", 4), "深圳 (4)"};
  struct {
    const char* what;
    const CityRow* row;
    cityChoice current;
    bool changed;
    cityChoice want;
  } cases[] = {
      {"a city is stored", &sz, kNoCity, true, kShenzhen},
      {"the current one: nothing", &sz, kShenzhen, false, {}},
      {"all cities clears a set city", &all, kShenzhen, true, kNoCity},
      {"no selection clears a set city", nullptr, kShenzhen, true, kNoCity},
      {"all cities without a city: nothing", &all, kNoCity, false, {}},
      {"no selection without a city: nothing", nullptr, kNoCity, false, {}},
      // A code from the command line without a name still counts as a set city.
      {"code without name is cleared", &all, cityChoice{"gz", "", ""}, true, kNoCity},
  };
  for (const auto& c : cases) {
    CityConfirm got = confirmCityRow(c.row, c.current);
    EXPECT_EQ(got.changed, c.changed) << c.what;
    if (c.changed) {
      EXPECT_EQ(got.choice, c.want) << c.what;
    }
  }

  // An empty province list: one row each; confirming only clears a set city.
  CityPicker empty({});
  EXPECT_EQ(empty.provinces(), (std::vector<std::string>{"全部（按账号范围）"}));
  EXPECT_EQ(labels(empty.rows()), (std::vector<std::string>{"全部（按账号范围）"}));
  EXPECT_FALSE(empty.confirm(kNoCity).changed);
  EXPECT_EQ(empty.confirm(kShenzhen).choice, kNoCity);
  // A search with no match, then confirm: the same two outcomes.
  CityPicker none(sampleGroups());
  none.searchChanged("上海");
  EXPECT_FALSE(none.confirm(kNoCity).changed);
  EXPECT_TRUE(none.confirm(kShenzhen).changed);
}
