// The operations of the record classes: find-or-create of the login's user and default project,
// the builders that turn the library's objects into pending records, printable forms.
#pragma once

#include "runtime/function.hpp"
#include "runtime/python.hpp"

namespace vexo::db::models::records {

using runtime::Args;

// The name stored for a login that the system cannot name (no passwd entry, no login variable).
inline constexpr const char* kUnknownLogin = "unknown";

py::object user_json(Args& a);
py::object user_get_current_user(Args& a);
py::object user_rolenames(Args& a);
py::object user_identity(Args& a);
py::object user_repr(Args& a);

// The `__repr__` of a record shown as "{opening}{first} {second}>", the two fields read in that order.
runtime::Impl fields_repr(const char* opening, const char* first, const char* second);

py::object project_get_default_project(Args& a);
py::object project_json(Args& a);

py::object pipeline_is_complete(Args& a);
py::object pipeline_to_db(Args& a);

py::object dataset_loader_to_db(Args& a);

py::object bias_params_to_db(Args& a);

py::object dataset_to_db(Args& a);

}  // namespace vexo::db::models::records
