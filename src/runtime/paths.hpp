// Where each module of the package claims to live. Pure C++, unit-tested on its own.
#pragma once

#include <string>
#include <string_view>

namespace vexo::runtime {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// "vexo_core.db.events" -> "vexo_core/db/events.py"; a package -> "vexo_core/db/__init__.py".
std::string module_relative_path(std::string_view dotted_name, bool is_package, char sep = kPathSeparator);

// The library directory, a separator, and the relative path.
std::string module_file(std::string_view library_dir, std::string_view dotted_name, bool is_package,
                        char sep = kPathSeparator);

// Everything before the last separator ("" when there is none).
std::string parent_directory(std::string_view path, char sep = kPathSeparator);

}  // namespace vexo::runtime
