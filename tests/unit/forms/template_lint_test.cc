// Every shipped form template, as the catalog builder reads it: one message
// per line, no empty line before the end, at most 499 lines, at most one
// place per line and no other conversion, every posted name a known field,
// the places its form's table says, UTF-8 declared on whole pages, and the
// hidden "off" field of each check box before the box.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "admin/common/forms.h"

namespace {

std::vector<std::string> linesOf(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The faults of one line's percent signs: "" when every "%" is doubled or
// starts a place.
std::string percentFault(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') continue;
    if (line.compare(i, 2, "%%") == 0) {
      ++i;
    } else if (line.compare(i, 2, "%s") == 0 || line.compare(i, 4, "%1$s") == 0) {
      continue;
    } else {
      return "a single '%' that is no place: " + line.substr(i, 8);
    }
  }
  return "";
}

TEST(TemplateLint, EveryTemplateFollowsTheCatalogRules) {
  std::filesystem::path dir = QEL_TEMPLATE_DIR;
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".html") continue;
    std::string form = entry.path().stem().string();
    SCOPED_TRACE(form);
    int row = FormFindForm(form.c_str());
    ASSERT_GE(row, 0) << "a template for no form of the table";
    EXPECT_EQ(form, FormNames[row].name) << "file names are the upper-case form names";
    std::vector<std::string> lines = linesOf(entry.path());
    EXPECT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 499u);
    int places = 0;
    std::map<std::string, size_t> hiddenOff;  // field -> line of its hidden "off" field
    static const std::regex nameAttr(R"re(\bname="([^"]*)")re", std::regex::icase);
    static const std::regex hiddenOffRe(R"re(type="hidden"[^>]*name="([^"]*)"[^>]*value="off")re", std::regex::icase);
    static const std::regex checkboxRe(R"re(type="checkbox"[^>]*name="([^"]*)")re", std::regex::icase);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      EXPECT_FALSE(line.empty() || line == "\r") << "empty line " << i + 1 << " would end the template";
      int here = FormCountPlaces(line.c_str());
      EXPECT_LE(here, 1) << "line " << i + 1;
      places += here;
      EXPECT_EQ(percentFault(line), "") << "line " << i + 1;
      for (std::sregex_iterator m(line.begin(), line.end(), nameAttr), end; m != end; ++m) {
        std::string field = (*m)[1];
        static const std::regex control(R"re(<(input|select|textarea|button)\b)re", std::regex::icase);
        if (!std::regex_search(line, control)) continue;  // only form controls post
        EXPECT_GE(FormFindField(field.c_str()), 0) << "line " << i + 1 << " posts an unknown field " << field;
      }
      std::smatch m;
      if (std::regex_search(line, m, hiddenOffRe)) hiddenOff[m[1]] = i;
      if (std::regex_search(line, m, checkboxRe)) {
        EXPECT_TRUE(hiddenOff.count(m[1])) << "check box " << m[1] << " without a hidden \"off\" field before it";
      }
    }
    EXPECT_EQ(places, FormNames[row].placeholders) << "places of the template against the form table";
    std::string whole;
    for (const std::string& l : lines) whole += l + "\n";
    if (whole.find("<html") != std::string::npos) {
      EXPECT_NE(whole.find("<meta charset=\"utf-8\">"), std::string::npos) << "a page declares UTF-8";
    }
    EXPECT_EQ(whole.find("href=\"/"), std::string::npos) << "templates link relatively";
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// A form the table counts places for has its template shipped.
TEST(TemplateLint, EveryCountedFormHasItsTemplate) {
  for (int i = 0; i < FormNamesCount; ++i) {
    if (FormNames[i].placeholders < 0) continue;
    EXPECT_TRUE(std::filesystem::exists(std::string(QEL_TEMPLATE_DIR) + "/" + FormNames[i].name + ".html"))
        << FormNames[i].name;
  }
}

}  // namespace
