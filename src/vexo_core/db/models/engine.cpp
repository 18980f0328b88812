// The engine and the per-thread sessions of vexo_core.db.models.
//
// Nothing connects at import: the engine and the session registry are made by the first session
// request, which also migrates the schema. That first request is guarded by a lock, so threads
// racing to it make one engine and migrate once; a migration that fails is tried again by the next
// request, with the same engine and registry.
#include "vexo_core/db/models/engine.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/protocols.hpp"

namespace vexo::db::models::engine {

namespace {

using runtime::truthy;

constexpr const char* kDsnTooLate =
    "set_dsn: the connection string takes effect only before the first session; the database already in use "
    "is kept";

void with_init_lock(Args& a, const std::function<void(py::handle)>& body) {
  runtime::with_context(a.global("_init_lock"), body);
}

// The connection string as the database layer reads it, or None when it cannot.
py::object parsed(Args& a, py::handle dsn) {
  try {
    return a.global("sqlalchemy").attr("engine").attr("make_url")(dsn);
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;
    return py::none();  // create_engine reports the unusable string itself
  }
}

bool sqlite_backend(py::handle url) {
  return !url.is_none() && runtime::equals(url.attr("get_backend_name")(), py::str("sqlite"));
}

// An SQLite database in memory lives as long as its connection: every connection of a pool would
// open an empty one of its own, so such a URL gets one connection shared by every thread.
bool in_memory_sqlite(py::handle url) {
  if (!sqlite_backend(url)) return false;
  py::object database = url.attr("database");
  return database.is_none() || !truthy(database) || runtime::equals(database, py::str(":memory:"));
}

constexpr const char* kPasswordTwice =
    "The connection string gives the password more than once (in the user part and as a query parameter, or "
    "twice as a query parameter): give it once";

constexpr const char* kUnreadable =
    "The connection string cannot be read: no \"@\" in it ends a user part that a host (with an optional port, "
    "database name and query) follows; write an \"@\", \"/\" or \"?\" in the password as %40, %2F or %3F";

constexpr const char* kNotAUrl =
    "The connection string cannot be read: it is no URL; write it as "
    "postgresql+psycopg2://user:password@host:port/database (or sqlite:///path/to/file.db for an SQLite file)";

constexpr const char* kUnreadablePort =
    "The connection string cannot be read: the \":\" after its host is followed by no port of one to 640 digits";

// The database layer reads a port with int(), which refuses a text of more digits than its limit:
// 4300 unless a program sets another, and never fewer than 640.
constexpr std::size_t kMaxPortDigits = 640;

// Whether the text from `pos` on reads as what follows a URL's user part: a host (a name, an
// address, an IPv6 one in brackets, or nothing), an optional ":" and port of one to kMaxPortDigits
// digits (the database layer cannot read an empty or a longer one), then optionally "/" and a
// database name that holds no "/" if it holds an "@" (a password's "/" read as the start of the
// database would leave the host's "@" in it), then optionally "?" and a query whose first key holds
// no "@", "/", "?" or ":" when an "@" comes after the "?" (such a key tells a password's "?" that a
// later "@" ends; with no "@" after it, the "?" can only start the query). A value may hold anything.
bool location_fits(const std::string& text, std::size_t pos) {
  const std::size_t n = text.size();
  if (pos < n && text[pos] == '[') {
    std::size_t close = text.find(']', pos);
    if (close == std::string::npos || close == pos + 1 || text.find_first_of("[/?@", pos + 1) < close) return false;
    pos = close + 1;
  } else {
    std::size_t end = std::min(text.find_first_of(":/?", pos), n);
    if (text.find_first_of("@[]", pos) < end) return false;
    pos = end;
  }
  if (pos < n && text[pos] == ':') {
    std::size_t end = std::min(text.find_first_of("/?", pos + 1), n);
    std::size_t digits = end - pos - 1;
    if (digits == 0 || digits > kMaxPortDigits || text.find_first_not_of("0123456789", pos + 1) < end) return false;
    pos = end;
  }
  if (pos < n && text[pos] == '/') {
    std::size_t end = std::min(text.find('?', pos + 1), n);
    if (text.find('/', pos + 1) < end && text.find('@', pos + 1) < end) return false;
    pos = end;
  }
  if (pos == n) return true;
  if (text[pos] != '?') return false;
  if (text.find('@', pos + 1) == std::string::npos) return true;
  std::size_t key_end = std::min(text.find_first_of("=&", pos + 1), n);
  return text.find_first_of("@/?:", pos + 1) >= key_end;
}

// How the authority of a connection string reads: with no user part, with one that ends at the
// "@" at `at`, or not at all (it has an "@" and no reading fits).
struct UserPart {
  enum Kind { kAbsent, kEndsAt, kUnreadable };
  Kind kind = kAbsent;
  std::size_t at = std::string::npos;
};

// The user part of the authority that starts at `start`. A password may hold raw "@", "/" and "?",
// so the readings are tried in order (no user part, then the user part ending at the first "@", the
// second, ...) and the first is taken whose user name (up to the first ":") holds no "/" or "?" and
// whose rest reads as a host, port, database and query. An empty authority ("sqlite:///path") has
// no user part: its path may hold anything.
UserPart user_part(const std::string& dsn, std::size_t start) {
  if (start >= dsn.size() || dsn[start] == '/' || dsn[start] == '?') return {};
  std::size_t at = dsn.find('@', start);
  if (at == std::string::npos || location_fits(dsn, start)) return {};
  std::size_t name_end = dsn.find(':', start);
  for (; at != std::string::npos; at = dsn.find('@', at + 1)) {
    if (dsn.find_first_of("/?", start) < std::min(name_end, at)) break;
    if (location_fits(dsn, at + 1)) return {UserPart::kEndsAt, at};
  }
  return {UserPart::kUnreadable};
}

[[noreturn]] void raise_unreadable(Args& a) {
  runtime::raise(a.global("sqlalchemy").attr("exc").attr("ArgumentError").ptr(), kUnreadable);
}

// How the database layer's reading fails: not at all, on the whole string (no "scheme://" begins
// it: its error quotes the string), or on the port (its only ValueError is int()'s).
enum class LayerFailure { kNone, kWhole, kPort };

LayerFailure layer_failure(Args& a, py::handle dsn) {
  py::object sqlalchemy = a.global("sqlalchemy");
  try {
    sqlalchemy.attr("engine").attr("make_url")(dsn);
    return LayerFailure::kNone;
  } catch (py::error_already_set& e) {
    if (e.matches(sqlalchemy.attr("exc").attr("ArgumentError"))) return LayerFailure::kWhole;
    if (e.matches(PyExc_ValueError)) return LayerFailure::kPort;
    if (!runtime::is_ordinary(e)) throw;
    return LayerFailure::kNone;
  }
}

// Refuses a connection string with an "@" that no reading fits (see user_part), and one with no "@"
// whose port neither location_fits nor the database layer's int() reads (the layer takes "+5" and
// ports of more than 640 digits: those stay its to read): a string that lacks its "@" by mistake
// has its password where the port is read. Refuses also a string the database layer cannot read
// at all (the keyword form "host=... password=...", a scheme without its ":"), whose error would
// quote the whole string. None of these refusals shows any of the string.
void refuse_unreadable(Args& a, const py::object& dsn) {
  if (!py::isinstance<py::str>(dsn)) return;
  py::object argument_error = a.global("sqlalchemy").attr("exc").attr("ArgumentError");
  LayerFailure failure = layer_failure(a, dsn);
  std::string text = dsn.cast<std::string>();
  std::size_t scheme = text.find("://");
  if (scheme != std::string::npos) {
    std::size_t start = scheme + 3;
    if (user_part(text, start).kind == UserPart::kUnreadable) raise_unreadable(a);
    if (text.find('@') == std::string::npos && !location_fits(text, start) && failure == LayerFailure::kPort) {
      runtime::raise(argument_error.ptr(), kUnreadablePort);
    }
  }
  if (failure == LayerFailure::kWhole) runtime::raise(argument_error.ptr(), kNotAUrl);
}

// The URL as the library reads the connection string, or None when the database layer cannot
// parse it; a scheme of this reading that it cannot parse raises its error (which shows the scheme
// and the host only), and a string with an "@" that no reading fits is refused (showing none of it:
// any part may be the password's). The database layer's own reading lets a user part run on to an
// "@" in the password, the path or the query, and takes what follows for the host; where the string
// has an "@" other than the one that ends the user part, the URL is made from the parts read above
// instead (`rebuilt`), unless both readings agree.
py::object as_read(Args& a, const py::object& dsn, bool& rebuilt) {
  rebuilt = false;
  py::object layer = parsed(a, dsn);
  if (!py::isinstance<py::str>(dsn)) return layer;
  std::string text = dsn.cast<std::string>();
  std::size_t scheme = text.find("://");
  if (scheme == std::string::npos) return layer;
  std::size_t start = scheme + 3;
  UserPart user = user_part(text, start);
  if (user.kind == UserPart::kUnreadable) raise_unreadable(a);
  bool has_user = user.kind == UserPart::kEndsAt;
  auto ats = std::count(text.begin(), text.end(), '@');
  if (ats <= (has_user ? 1 : 0)) return layer;
  std::size_t host = has_user ? user.at + 1 : start;
  std::size_t end = std::min(text.find_first_of("/?", host), text.size());
  std::size_t query = std::min(text.find('?', end), text.size());
  py::object make_url = a.global("sqlalchemy").attr("engine").attr("make_url");
  py::object url = make_url(text.substr(0, start) + text.substr(host, end - host));
  if (has_user) {
    std::string part = text.substr(start, user.at - start);
    std::size_t colon = part.find(':');
    py::object unquote = a.global("unquote");
    py::object password = colon == std::string::npos ? py::none() : unquote(part.substr(colon + 1));
    url = url.attr("set")(py::arg("username") = unquote(part.substr(0, colon)), py::arg("password") = password);
  }
  if (end < query) url = url.attr("set")(py::arg("database") = text.substr(end + 1, query - end - 1));
  if (query < text.size()) url = url.attr("update_query_string")(text.substr(query + 1));
  if (runtime::equals(url, layer)) return layer;
  rebuilt = true;
  return url;
}

// The query keys whose values are passwords: libpq's keywords for the server's password and for the
// client key's. Other keys that end in "password" are no libpq keyword and are not taken for one.
constexpr std::array<std::string_view, 2> kPasswordKeys = {"password", "sslpassword"};

// The values of the `password=` and `sslpassword=` parameters of the query that starts at the first
// "?" from `from`, as [begin, end) positions: each up to the next "&" or the end, a key counting only
// where it starts a parameter.
std::vector<std::pair<std::size_t, std::size_t>> password_parameters(const std::string& text, std::size_t from) {
  constexpr std::string_view kSsl = "ssl";
  std::vector<std::pair<std::size_t, std::size_t>> values;
  std::size_t query = text.find('?', from);
  while (query != std::string::npos) {
    std::size_t key = text.find("password=", query);
    if (key == std::string::npos) break;
    std::size_t value = key + 9;
    std::size_t end = std::min(text.find('&', value), text.size());
    std::size_t name = key;
    if (key > query + kSsl.size() && text.compare(key - kSsl.size(), kSsl.size(), kSsl) == 0) name -= kSsl.size();
    if (text[name - 1] == '?' || text[name - 1] == '&') values.emplace_back(value, end);
    query = text.find('&', value);
  }
  return values;
}

// A text that a message may show as the connection string's password. `whole_user_part` marks all of
// the user part of a string that no reading fits: which of it is the password cannot be told.
struct Secret {
  std::string text;
  bool whole_user_part = false;
};

// A URL's password as the database layer prints the URL (its str(), which an "Invalid SQLite URL"
// error shows): escaped its own way.
std::string printed_password(Args& a, const py::object& password) {
  py::object url =
      a.global("sqlalchemy")
          .attr("engine")
          .attr("URL")
          .attr("create")("x", py::arg("username") = "u", py::arg("password") = password, py::arg("host") = "h");
  std::string text = url.attr("render_as_string")(py::arg("hide_password") = false).cast<std::string>();
  constexpr std::size_t kBefore = 6, kAfter = 2;  // "x://u:" and "@h"
  return text.substr(kBefore, text.size() - kBefore - kAfter);
}

// A query parameter's value as the database layer prints the URL: as quote_plus writes it.
std::string printed_parameter(Args& a, const py::object& value) {
  py::dict query;
  query["k"] = value;
  py::object url = a.global("sqlalchemy").attr("engine").attr("URL").attr("create")("x", py::arg("query") = query);
  constexpr std::size_t kBefore = 7;  // "x://?k="
  return url.attr("render_as_string")().cast<std::string>().substr(kBefore);
}

// Every text of the connection string's passwords, as written, as the database layer decodes them
// and prints them, and as Python prints them in a mapping: the user part's (raw "@"s included; for a
// string that no reading fits, all that may be a user part, up to the last "@") and each `password=`
// and `sslpassword=` parameter.
std::vector<Secret> password_texts(Args& a, const py::object& dsn) {
  std::vector<Secret> out;
  if (!py::isinstance<py::str>(dsn)) return out;
  std::string text = dsn.cast<std::string>();
  std::size_t scheme = text.find("://");
  UserPart user = scheme == std::string::npos ? UserPart{} : user_part(text, scheme + 3);
  auto add_raw = [&](const std::string& raw, bool whole_user_part) {
    out.push_back({raw, whole_user_part});
    out.push_back({a.global("unquote")(raw).cast<std::string>(), whole_user_part});
  };
  std::size_t after_user = 0;
  if (user.kind == UserPart::kEndsAt) {
    after_user = user.at;
    std::string part = text.substr(scheme + 3, user.at - scheme - 3);
    std::size_t colon = part.find(':');
    if (colon != std::string::npos && colon + 1 < part.size()) add_raw(part.substr(colon + 1), false);
  } else if (user.kind == UserPart::kUnreadable) {
    after_user = text.rfind('@');
    std::string part = text.substr(scheme + 3, after_user - scheme - 3);
    add_raw(part, true);
    if (std::size_t colon = part.find(':'); colon != std::string::npos) add_raw(part.substr(colon + 1), false);
  }
  // Each password parameter as written: the database layer's reading below decodes them, or has
  // none where it cannot read the string.
  for (auto [value, end] : password_parameters(text, after_user)) add_raw(text.substr(value, end - value), false);
  // The database layer's own reading too: an error may come from it where the library's failed.
  // A `password=` parameter becomes the URL's password (see target), so it may be printed as one.
  auto add_password = [&](const py::object& password) {
    out.push_back({py::str(password).cast<std::string>()});
    out.push_back({printed_password(a, password)});
    out.push_back({printed_parameter(a, password)});
  };
  auto add_passwords = [&](py::handle url) {
    if (url.is_none()) return;
    if (!url.attr("password").is_none()) add_password(url.attr("password"));
    py::object query = url.attr("query");
    for (std::string_view key : kPasswordKeys) {
      py::str name(key.data(), key.size());
      if (!runtime::contains(query, name)) continue;
      py::object values = runtime::get_item(query, name);
      if (py::isinstance<py::str>(values)) values = py::make_tuple(values);
      for (py::handle value : values) add_password(py::reinterpret_borrow<py::object>(value));
    }
  };
  add_passwords(parsed(a, dsn));
  try {
    bool rebuilt = false;
    add_passwords(as_read(a, dsn, rebuilt));
  } catch (py::error_already_set& e) {
    if (!runtime::is_ordinary(e)) throw;  // an unparseable string: its user part was taken above
  }
  // A printed mapping shows each text as its repr does, backslashes and quotes escaped.
  for (std::size_t i = 0, n = out.size(); i < n; ++i) {
    std::string printed = py::repr(py::str(out[i].text)).cast<std::string>();
    out.push_back({printed.substr(1, printed.size() - 2), out[i].whole_user_part});
  }
  out.erase(std::remove_if(out.begin(), out.end(), [](const Secret& s) { return s.text.empty(); }), out.end());
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Whether the text before `pos` introduces a password as a connection string's keywords or a
// printed mapping do: a value, quoted or not, after "password=" or "sslpassword=" (any key that ends
// in "password", in any case, blanks allowed around the "="), or a quoted value after "password"
// and blanks or a ":" ("password 'x'", "password: \"x\"", "{'password': 'x'}"). An unquoted word
// after "password " or "password: " is the message's own: no known message shows a password there,
// and a mark there would tell the password whenever the password is that word.
bool password_keyword_before(const std::string& text, std::size_t pos) {
  std::size_t i = pos;
  bool quoted = i > 0 && is_quote(text[i - 1]);
  if (quoted) --i;
  std::size_t blanks_end = i;
  while (i > 0 && is_blank(text[i - 1])) --i;
  char separator = i > 0 && (text[i - 1] == '=' || text[i - 1] == ':') ? text[i - 1] : '\0';
  if (!quoted && separator != '=') return false;
  if (separator != '\0') {
    --i;
    while (i > 0 && is_blank(text[i - 1])) --i;
    if (i > 0 && is_quote(text[i - 1])) --i;  // a mapping's quoted key
  } else if (i == blanks_end) {
    return false;  // "password'x'" names no value
  }
  constexpr std::string_view kKeyword = "password";
  if (i < kKeyword.size()) return false;
  for (std::size_t k = 0; k < kKeyword.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[i - kKeyword.size() + k])) != kKeyword[k]) return false;
  }
  return true;
}

// Whether a value may end at `end`: the text's end, a blank or line break, a quote, a delimiter of
// a connection string or a printed mapping, or a sentence's last mark.
bool value_ends(const std::string& text, std::size_t end) {
  if (end >= text.size()) return true;
  char c = text[end];
  if (std::isspace(static_cast<unsigned char>(c)) ||
      std::string_view("'\"`&@,;)]}>#").find(c) != std::string_view::npos) {
    return true;
  }
  return std::string_view(".:!?").find(c) != std::string_view::npos &&
         (end + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[end + 1])));
}

// Whether `secret` at `pos` is shown as a password: as a connection string shows it (after the user
// name's ":" and before the "@"; a whole user part after the "/" or ":" that ends the scheme), or as
// the whole value after a password keyword. Elsewhere the same text is a word of the message, which
// a mark there would tell the password by.
bool shown_as_password(const std::string& text, std::size_t pos, const Secret& secret) {
  std::size_t end = pos + secret.text.size();
  if (pos > 0 && end < text.size() && text[end] == '@') {
    if (text[pos - 1] == ':' || (secret.whole_user_part && text[pos - 1] == '/')) return true;
  }
  return value_ends(text, end) && password_keyword_before(text, pos);
}

// `text` with the connection string written as its hidden form, then every password's text
// replaced where it is shown as a password. Each place is judged on the text as written (one
// replaced first could take another's keyword away), and places that overlap or touch become one.
std::string masked(std::string text, const std::string& dsn, const std::vector<Secret>& secrets) {
  if (!dsn.empty()) {
    std::string hidden = hide_password(dsn);
    for (std::size_t pos = text.find(dsn); pos != std::string::npos; pos = text.find(dsn, pos + hidden.size())) {
      text.replace(pos, dsn.size(), hidden);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> places;
  for (const Secret& secret : secrets) {
    for (std::size_t pos = text.find(secret.text); pos != std::string::npos; pos = text.find(secret.text, pos + 1)) {
      if (shown_as_password(text, pos, secret)) places.emplace_back(pos, pos + secret.text.size());
    }
  }
  std::sort(places.begin(), places.end());
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < places.size();) {
    auto [begin, end] = places[i];
    for (++i; i < places.size() && places[i].first <= end; ++i) end = std::max(end, places[i].second);
    out.append(text, done, begin - done).append("***");
    done = end;
  }
  return out.append(text, done, std::string::npos);
}

// The library's own messages, which show no part of the string and are never masked.
bool library_message(const std::string& text) {
  return text == kPasswordTwice || text == kUnreadable || text == kUnreadablePort || text == kNotAUrl;
}

// An error leaving the library with the passwords' text replaced, in its arguments and in every
// error it was raised from (the driver's own included), so neither its message nor a printed
// traceback shows one.
void mask_error(Args& a, py::handle error) {
  py::object dsn_object = a.global("_dsn");
  if (!py::isinstance<py::str>(dsn_object)) return;
  std::string dsn = dsn_object.cast<std::string>();
  if (hide_password(dsn) == dsn) return;  // no password
  std::vector<Secret> secrets = password_texts(a, dsn_object);
  std::vector<PyObject*> seen;
  std::vector<py::object> pending{py::reinterpret_borrow<py::object>(error)};
  while (!pending.empty()) {
    py::object current = pending.back();
    pending.pop_back();
    if (current.is_none() || std::find(seen.begin(), seen.end(), current.ptr()) != seen.end()) continue;
    seen.push_back(current.ptr());
    py::list args;
    bool changed = false;
    for (py::handle arg : py::tuple(current.attr("args"))) {
      if (py::isinstance<py::str>(arg) && !library_message(arg.cast<std::string>())) {
        std::string text = arg.cast<std::string>();
        std::string hidden = masked(text, dsn, secrets);
        changed = changed || hidden != text;
        args.append(py::str(hidden));
      } else {
        args.append(arg);
      }
    }
    if (changed) runtime::set_attr(current, "args", py::tuple(args));
    pending.push_back(runtime::get_attr_or(current, "orig", py::none()));
    pending.push_back(current.attr("__cause__"));
    pending.push_back(current.attr("__context__"));
  }
}

// Runs `body`, masking the passwords in an ordinary error that leaves it.
template <typename Body>
auto masking_errors(Args& a, Body&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (runtime::is_ordinary(e)) mask_error(a, e.value());
    throw;
  }
}

// The URL the engine is made from: the connection string as read above. A password given as a
// query parameter (`?password=...`) goes to the driver as the same keyword but the engine's
// printable form would show it, so it becomes the URL's own password, which the database layer
// masks. A password given twice is refused: which one is meant cannot be told.
py::object target(Args& a, const py::object& dsn) {
  bool rebuilt = false;
  py::object url = as_read(a, dsn, rebuilt);
  if (url.is_none()) return dsn;
  py::object query = url.attr("query");
  if (!runtime::contains(query, py::str("password"))) return rebuilt ? url : dsn;
  py::object password = runtime::get_item(query, py::str("password"));
  if (!py::isinstance<py::str>(password) || !url.attr("password").is_none()) {
    runtime::raise(a.global("sqlalchemy").attr("exc").attr("ArgumentError").ptr(), kPasswordTwice);
  }
  py::list names;
  names.append(py::str("password"));
  return url.attr("difference_update_query")(names).attr("set")(py::arg("password") = password);
}

// psycopg2 takes a URL's query parameters as connection keywords, and the engine's printable form
// shows them: the client key's password goes to the driver as the same keyword through the
// connection arguments instead. Other drivers read their query their own way and keep it.
py::object with_key_password_apart(Args& a, const py::object& target, py::dict& options) {
  py::object url = target;
  if (py::isinstance<py::str>(target)) {
    if (!runtime::contains(target, py::str("sslpassword"))) return target;
    url = parsed(a, target);
  }
  if (!py::isinstance(url, a.global("sqlalchemy").attr("engine").attr("URL"))) return target;
  py::str drivername = url.attr("drivername");
  if (!runtime::equals(drivername, py::str("postgresql")) &&
      !runtime::equals(drivername, py::str("postgresql+psycopg2"))) {
    return target;
  }
  py::str key("sslpassword");
  py::object query = url.attr("query");
  if (!runtime::contains(query, key)) return target;
  // Beside any connection arguments already set, which it never meets today (those are SQLite's).
  py::dict connect_args = options.contains("connect_args") ? py::dict(options["connect_args"]) : py::dict();
  connect_args[key] = runtime::get_item(query, key);
  options["connect_args"] = connect_args;
  py::list names;
  names.append(key);
  return url.attr("difference_update_query")(names);
}

py::object make_engine(Args& a) {
  py::object dsn = a.global("_dsn");
  py::dict options;
  options["json_serializer"] = a.global("json_serializer");
  py::object url = parsed(a, dsn);
  bool memory = in_memory_sqlite(url);
  if (memory || truthy(dsn.attr("startswith")("sqlite:"))) {
    py::dict connect_args;
    connect_args["check_same_thread"] = false;
    options["connect_args"] = connect_args;
  }
  if (memory) options["poolclass"] = a.global("sqlalchemy").attr("pool").attr("StaticPool");
  // A server restarted since a pooled connection was made has closed it: test it before use.
  if (!sqlite_backend(url)) options["pool_pre_ping"] = true;
  // Its message shows no part of the string, and none of it is to be masked.
  refuse_unreadable(a, dsn);
  return masking_errors(a, [&] {
    py::object url = target(a, dsn);
    return a.global("create_engine")(with_key_password_apart(a, url, options), **options);
  });
}

}  // namespace

std::string hide_password(const std::string& dsn) {
  std::string out = dsn;
  // The authority starts after the scheme, which an unparseable string may write with fewer
  // slashes, or none ("scheme:user:password@host").
  std::size_t start = std::string::npos;
  UserPart user;
  std::size_t scheme = out.find(":/");
  if (scheme != std::string::npos && out.compare(scheme, 3, "://") == 0) {
    start = scheme + 3;
    user = user_part(out, start);
  } else if (scheme != std::string::npos) {
    start = out.find_first_not_of('/', scheme + 1);
    if (start != std::string::npos) user = user_part(out, start);
  } else if (std::size_t first = out.find(':'); first != std::string::npos) {
    start = first + 1;
    user = user_part(out, start);
    if (user.kind == UserPart::kEndsAt && out.find(':', start) > user.at) user = {};
  }
  if (user.kind == UserPart::kUnreadable) {
    // No reading fits: all that may be the user part goes.
    std::size_t last = out.rfind('@');
    out.replace(start, last - start, "***");
  } else if (user.kind == UserPart::kEndsAt) {
    std::size_t colon = out.find(':', start);
    if (colon < user.at) out.replace(colon + 1, user.at - colon - 1, "***");
  }
  // From the last, so that the positions of the earlier ones hold.
  std::vector<std::pair<std::size_t, std::size_t>> values = password_parameters(out, 0);
  for (auto it = values.rbegin(); it != values.rend(); ++it) out.replace(it->first, it->second - it->first, "***");
  return out;
}

void declare_globals(py::module_& m) {
  py::object path = m.attr("Path")(m.attr("__file__"));
  m.attr("DEFAULT_DB_PATH") = runtime::true_divide(path, py::str("../../../../vexo.db"));
  m.attr("_dsn") = runtime::add(py::str("sqlite:///"), py::str(m.attr("DEFAULT_DB_PATH")));
  m.attr("_engine") = py::none();
  m.attr("_Session") = py::none();
  m.attr("_migrated") = false;
  // Reentrant: the thread that creates the engine inside get_session takes it a second time.
  m.attr("_init_lock") = py::module_::import("threading").attr("RLock")();
  // Held around each use of the one connection of an in-memory database (see database_use_enter).
  m.attr("_connection_lock") = py::module_::import("threading").attr("RLock")();
  m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
}

py::object set_dsn(Args& a) {
  a.globals()["_dsn"] = a["dsn"];
  if (truthy(a.global("_engine"))) a.global("logger").attr("warning")(kDsnTooLate);
  return py::none();
}

py::object get_engine(Args& a) {
  if (!truthy(a.global("_engine"))) {
    with_init_lock(a, [&](py::handle) {
      if (!truthy(a.global("_engine"))) a.globals()["_engine"] = make_engine(a);
    });
  }
  return a.global("_engine");
}

py::object get_session(Args& a) {
  auto ready = [&] { return truthy(a.global("_migrated")) && truthy(a.global("_Session")); };
  if (!ready()) {
    with_init_lock(a, [&](py::handle) {
      if (ready()) return;
      py::object engine = a.global("get_engine")();
      if (!truthy(a.global("_Session"))) {
        py::object factory = a.global("sessionmaker")(py::arg("bind") = engine);
        a.globals()["_Session"] = a.global("scoped_session")(factory);
      }
      runtime::with_context(a.global("_DatabaseUse")(), [&](py::handle) {
        a.global("migrate").attr("migrate")(a.global("_engine"), a.global("_Session"));
      });
      a.globals()["_migrated"] = true;
    });
  }
  return a.global("_Session")();
}

// The library's own use of the database, as a context manager. With an in-memory database every
// thread's session shares one connection, and SQLite keeps one transaction per connection: two
// threads using it at once would read each other's keys and lose each other's rows, so the uses
// are taken one at a time. An ordinary error leaving the block has the passwords masked.
py::object database_use_enter(Args& a) {
  py::object engine = a.global("_engine");
  py::object lock = py::none();
  if (!engine.is_none() &&
      runtime::is_instance(engine.attr("pool"), a.global("sqlalchemy").attr("pool").attr("StaticPool"))) {
    lock = a.global("_connection_lock");
    lock.attr("acquire")();
  }
  runtime::set_attr(a[0], "_lock", lock);
  return py::none();
}

py::object database_use_exit(Args& a) {
  py::object lock = a[0].attr("_lock");
  if (!lock.is_none()) lock.attr("release")();
  py::handle error = a["value"];
  if (!error.is_none() && runtime::is_instance(error, a.global("Exception"))) mask_error(a, error);
  return py::bool_(false);
}

py::object close_session(Args& a) {
  a.global("_Session").attr("close")();
  return py::none();
}

namespace {

// Runs a read on the thread's session and ends the transaction that the read began, so the
// connection does not stay idle in a transaction holding its snapshot. A transaction the caller
// had already begun is left to the caller.
py::object read_and_end(Args& a, const std::function<py::object(py::handle)>& read) {
  py::object session = a.global("_Session")();
  py::object result;
  runtime::with_context(a.global("_DatabaseUse")(), [&](py::handle) {
    bool had_transaction = truthy(session.attr("in_transaction")());
    try {
      result = read(session);
    } catch (...) {
      if (!had_transaction) session.attr("close")();
      throw;
    }
    if (!had_transaction) session.attr("close")();
  });
  return result;
}

}  // namespace

py::object user_lookup(Args& a) {
  return read_and_end(a, [&](py::handle session) {
    py::object query = session.attr("query")(a["cls"]);
    return query.attr("filter_by")(py::arg("username") = a["username"]).attr("one_or_none")();
  });
}

py::object user_identify(Args& a) {
  return read_and_end(a, [&](py::handle session) { return session.attr("get")(a["cls"], a["id"]); });
}

}  // namespace vexo::db::models::engine
