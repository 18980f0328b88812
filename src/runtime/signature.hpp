// Parameter lists of native functions, written the way a Python `def` line reads.
// Pure C++: no interpreter needed, so it is unit-tested on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::runtime {

enum class ParamKind { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };

// A default written in the parameter list. Literals are turned into Python objects once, when the
// function is defined; `External` takes the next object handed to the definition (a list made once,
// a model instance, a class...).
struct DefaultSpec {
  enum class Kind { None, True, False, Int, Float, Str, EmptyList, EmptyDict, EmptyTuple, External };
  Kind kind = Kind::None;
  long long int_value = 0;
  double float_value = 0.0;
  std::string str_value;
};

struct Param {
  std::string name;
  ParamKind kind = ParamKind::PositionalOrKeyword;
  std::optional<DefaultSpec> default_value;
};

struct Signature {
  std::vector<Param> params;

  std::size_t positional_count() const;     // parameters that can be given by position
  std::size_t positional_defaults() const;  // trailing positional parameters with a default
  int var_positional_index() const;         // -1 when absent
  int var_keyword_index() const;            // -1 when absent
  int index_of(std::string_view name) const;  // positional-or-keyword or keyword-only; -1 when absent
};

// Parses "self, pred=None, label=None, *, key=?, **kwargs".
// Defaults: None True False, integers, floats, 'text' or "text", [] {} (), and ? for an object
// supplied by the caller of the definition. Throws std::invalid_argument on a malformed list
// (the Python rules: no required positional parameter after one with a default, at most one
// `*`/`*args` and one `**kwargs`, the latter last, no repeated name).
Signature parse_signature(std::string_view text);

// CPython's way of listing missing names: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string join_missing_names(const std::vector<std::string>& names);

}  // namespace vexo::runtime
