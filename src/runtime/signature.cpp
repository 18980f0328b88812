/*
 * Turns a parameter list written like a Python def line into a Signature and answers questions
 * about it. parse_signature trims the text and cuts it at commas that lie outside quotes. Each
 * piece then becomes a bare `*`, a `**name`, a `*name`, or a plain name with an optional
 * `=default` that parse_default reads. Python's ordering rules are enforced as the pieces are
 * read, using flags. Malformed text throws std::invalid_argument, and the Signature queries scan
 * params in order.
 */
#include "runtime/signature.hpp"

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace vexo::runtime {

namespace {

// The cast to unsigned char keeps bytes above 127 in the range that isspace accepts.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_identifier(std::string_view s) {
  // Only ASCII letters, digits and underscore are allowed, and the name must not start with a
  // digit; an empty name, such as the one left by "*" followed by nothing, fails here.
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Splits on commas that are not inside quotes.
std::vector<std::string_view> split_params(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Holds the opening quote character while inside a string, so the comma in 'a,b' does not split.
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ',') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quote) throw std::invalid_argument("unterminated string in parameter list");
  // The last piece is always pushed, so "a," yields "a" and "", and parse_signature rejects the
  // empty one.
  out.push_back(text.substr(start));
  return out;
}

DefaultSpec parse_default(std::string_view v) {
  DefaultSpec d;
  using K = DefaultSpec::Kind;
  // These are exact matches, so the caller must trim first.
  if (v == "None") { d.kind = K::None; return d; }
  if (v == "True") { d.kind = K::True; return d; }
  if (v == "False") { d.kind = K::False; return d; }
  if (v == "[]") { d.kind = K::EmptyList; return d; }
  if (v == "{}") { d.kind = K::EmptyDict; return d; }
  if (v == "()") { d.kind = K::EmptyTuple; return d; }
  if (v == "?") { d.kind = K::External; return d; }
  // The text between matching quotes is kept verbatim, so 'x' becomes "x".
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
    d.kind = K::Str;
    d.str_value = std::string(v.substr(1, v.size() - 2));
    return d;
  }
  const char* first = v.data();
  const char* last = v.data() + v.size();
  // Any of . e E picks float parsing, so "1e3" reads as 1000.0 and "-5" as the integer -5.
  bool looks_float = v.find_first_of(".eE") != std::string_view::npos;
  if (!looks_float) {
    long long iv = 0;
    auto [p, ec] = std::from_chars(first, last, iv);
    // Requiring p == last rejects trailing text such as "12abc"; an out-of-range integer fails
    // too, through ec.
    if (ec == std::errc() && p == last) {
      d.kind = K::Int;
      d.int_value = iv;
      return d;
    }
  } else {
    double fv = 0;
    auto [p, ec] = std::from_chars(first, last, fv);
    if (ec == std::errc() && p == last) {
      d.kind = K::Float;
      d.float_value = fv;
      return d;
    }
  }
  throw std::invalid_argument("unsupported default value: " + std::string(v));
}

}  // namespace

std::size_t Signature::positional_count() const {
  std::size_t n = 0;
  // The bool comparison adds 0 or 1.
  for (const auto& p : params) n += p.kind == ParamKind::PositionalOrKeyword;
  return n;
}

std::size_t Signature::positional_defaults() const {
  std::size_t n = 0;
  // Defaults are trailing here because parse_signature refuses a required positional parameter
  // after a defaulted one.
  for (const auto& p : params) n += p.kind == ParamKind::PositionalOrKeyword && p.default_value;
  return n;
}

int Signature::var_positional_index() const {
  for (std::size_t i = 0; i < params.size(); ++i)
    if (params[i].kind == ParamKind::VarPositional) return static_cast<int>(i);
  return -1;
}

int Signature::var_keyword_index() const {
  for (std::size_t i = 0; i < params.size(); ++i)
    if (params[i].kind == ParamKind::VarKeyword) return static_cast<int>(i);
  return -1;
}

int Signature::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    // Names of *args and **kwargs never match, so index_of("args") returns -1.
    if ((p.kind == ParamKind::PositionalOrKeyword || p.kind == ParamKind::KeywordOnly) && p.name == name)
      return static_cast<int>(i);
  }
  return -1;
}

Signature parse_signature(std::string_view text) {
  Signature sig;
  text = trim(text);
  if (text.empty()) return sig;
  bool keyword_only = false;
  bool seen_star = false;
  bool seen_default = false;
  bool seen_varkw = false;
  for (std::string_view raw : split_params(text)) {
    std::string_view tok = trim(raw);
    if (tok.empty()) throw std::invalid_argument("empty parameter");
    // Tested before anything else, so even a bare `*` after **kwargs is rejected.
    if (seen_varkw) throw std::invalid_argument("parameter after **kwargs");
    Param p;
    if (tok == "*") {
      if (seen_star) throw std::invalid_argument("more than one '*'");
      seen_star = keyword_only = true;
      continue;
    }
    // Must be tested before the single '*' case, since "**kw" also starts with '*'.
    if (tok.substr(0, 2) == "**") {
      p.kind = ParamKind::VarKeyword;
      p.name = std::string(trim(tok.substr(2)));
      seen_varkw = true;
    } else if (tok.front() == '*') {
      if (seen_star) throw std::invalid_argument("more than one '*'");
      seen_star = keyword_only = true;
      p.kind = ParamKind::VarPositional;
      p.name = std::string(trim(tok.substr(1)));
    } else {
      auto eq = tok.find('=');
      std::string_view name = trim(tok.substr(0, eq));
      p.name = std::string(name);
      p.kind = keyword_only ? ParamKind::KeywordOnly : ParamKind::PositionalOrKeyword;
      if (eq != std::string_view::npos) {
        p.default_value = parse_default(trim(tok.substr(eq + 1)));
        // Keyword-only defaults do not count, so "a, *, b=1, c" is accepted while "a=1, b" throws.
        if (!keyword_only) seen_default = true;
      } else if (!keyword_only && seen_default) {
        throw std::invalid_argument("non-default parameter '" + p.name + "' follows default parameter");
      }
    }
    if (!is_identifier(p.name)) throw std::invalid_argument("bad parameter name: " + p.name);
    for (const auto& q : sig.params) {
      if (q.name == p.name) throw std::invalid_argument("duplicate parameter: " + p.name);
    }
    sig.params.push_back(std::move(p));
  }
  return sig;
}

// ["a"] gives 'a', ["a","b"] gives 'a' and 'b', and ["a","b","c"] gives 'a', 'b', and 'c'; an
// empty list gives an empty string.
std::string join_missing_names(const std::vector<std::string>& names) {
  std::string out;
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      if (n == 2) {
        out += " and ";
      } else if (i == n - 1) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace vexo::runtime
