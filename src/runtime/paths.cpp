/*
 * Turns a dotted module name into the file path it claims to live at, by swapping each dot for the
 * separator and adding __init__.py or .py, then putting the library directory in front.
 */
#include "runtime/paths.hpp"

namespace vexo::runtime {

std::string module_relative_path(std::string_view dotted_name, bool is_package, char sep) {
  std::string out;
  out.reserve(dotted_name.size() + 12);
  for (char c : dotted_name) out.push_back(c == '.' ? sep : c);
  if (is_package) {
    out.push_back(sep);
    out += "__init__.py";
  } else {
    out += ".py";
  }
  return out;
}

std::string module_file(std::string_view library_dir, std::string_view dotted_name, bool is_package, char sep) {
  std::string out(library_dir);
  // A separator is added unless one already ends the directory, so an empty directory with "a.b"
  // gives "/a/b.py".
  if (out.empty() || out.back() != sep) out.push_back(sep);
  out += module_relative_path(dotted_name, is_package, sep);
  return out;
}

std::string parent_directory(std::string_view path, char sep) {
  auto pos = path.rfind(sep);
  if (pos == std::string_view::npos) return std::string();
  return std::string(path.substr(0, pos));
}

}  // namespace vexo::runtime
