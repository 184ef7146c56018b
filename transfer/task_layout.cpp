#include "transfer/task_layout.h"

#include <set>

#include <fmt/format.h>

#include "utils/strings.h"

namespace vt {

std::string NumberedName(const std::string& leaf, int n) {
  size_t dot = leaf.rfind('.');
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", leaf, n);
  return fmt::format("{} ({}){}", leaf.substr(0, dot), n, leaf.substr(dot));
}

std::vector<std::string> ChosenPaths(const std::string& taskPath) {
  std::vector<std::string> out;
  for (const std::string& p : Split(taskPath, ";")) {
    std::string t = TrimSpace(p);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> TopNames(const std::vector<std::string>& chosenPaths, char sep) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  out.reserve(chosenPaths.size());
  for (const std::string& raw : chosenPaths) {
    std::string t = TrimSpace(raw);
    if (t.empty()) {
      out.emplace_back();
      continue;
    }
    std::string last = LastElement(t, sep);
    if (last.empty() || last == "." || last == ".." || last.find(sep) != std::string::npos ||
        last.find('/') != std::string::npos)
      last = "未命名";
    std::string name = last;
    for (int n = 1; taken.count(name) != 0; ++n) name = NumberedName(last, n);
    taken.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

bool SeveralChosenPaths(const std::vector<std::string>& chosenPaths) {
  int n = 0;
  for (const std::string& p : chosenPaths)
    if (!IsBlank(p)) ++n;
  return n >= 2;
}

std::string UnderTop(const std::string& top, const std::string& name) {
  if (name.empty() || name == ".") return top;
  return top + "/" + name;
}

}  // namespace vt
