#include "exposition/format_value.h"

#include "util/number.h"

namespace tarnwick::exposition {

void AppendValue(std::string& out, double value) {
  // The commonest values skip the general writer; negative zero is written as plain 0 here.
  if (value == 1) {
    out += '1';
  } else if (value == 0) {
    out += '0';
  } else if (value == -1) {
    out += "-1";
  } else {
    util::AppendShortestFloat(out, value);
  }
}

std::string FormatValue(double value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

}  // namespace tarnwick::exposition
