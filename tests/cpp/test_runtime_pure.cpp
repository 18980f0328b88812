/*
 * Tests pure C++ helpers of the runtime. parse_signature turns a Python-style parameter list into
 * ordered params, each with a kind and an optional typed default. join_missing_names quotes and
 * joins names in English list form. The module path helpers map a dotted module name to a file
 * path using the separator they are given.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/paths.hpp"
#include "runtime/signature.hpp"

using namespace vexo::runtime;

TEST(Signature, ParsesKindsAndDefaults) {
  // The default 'a,b' holds a comma, so the parser must not split inside quotes. The bare * adds
  // no entry, which is why six names give six params and key sits at index 3.
  Signature s = parse_signature("self, pred=None, label=1, *, key='a,b', flag=True, **kwargs");
  ASSERT_EQ(s.params.size(), 6u);
  EXPECT_EQ(s.params[0].kind, ParamKind::PositionalOrKeyword);
  EXPECT_FALSE(s.params[0].default_value);
  EXPECT_EQ(s.params[1].default_value->kind, DefaultSpec::Kind::None);
  EXPECT_EQ(s.params[2].default_value->kind, DefaultSpec::Kind::Int);
  EXPECT_EQ(s.params[2].default_value->int_value, 1);
  EXPECT_EQ(s.params[3].kind, ParamKind::KeywordOnly);
  EXPECT_EQ(s.params[3].default_value->str_value, "a,b");
  EXPECT_EQ(s.params[5].kind, ParamKind::VarKeyword);
  // positional_count counts self, pred and label, the three names before the bare *;
  // positional_defaults counts pred and label, the two of them with defaults.
  EXPECT_EQ(s.positional_count(), 3u);
  EXPECT_EQ(s.positional_defaults(), 2u);
  EXPECT_EQ(s.var_keyword_index(), 5);
  EXPECT_EQ(s.var_positional_index(), -1);
  EXPECT_EQ(s.index_of("key"), 3);
  // index_of returns -1 for the **kwargs entry even though it sits at index 5.
  EXPECT_EQ(s.index_of("kwargs"), -1);
}

TEST(Signature, VarPositionalMakesFollowingKeywordOnly) {
  Signature s = parse_signature("event_name, *args, level=0.5");
  EXPECT_EQ(s.params[1].kind, ParamKind::VarPositional);
  EXPECT_EQ(s.params[2].kind, ParamKind::KeywordOnly);
  EXPECT_DOUBLE_EQ(s.params[2].default_value->float_value, 0.5);
  EXPECT_TRUE(parse_signature("").params.empty());
}

TEST(Signature, RejectsWhatPythonRejects) {
  // Each string breaks one rule: a non-default after a default, a repeated name, a param after **,
  // two bare stars, two starred params, an unknown default, a name starting with a digit, an empty
  // entry, an unclosed quote.
  for (const char* bad : {"a=None, b", "a, a", "**kw, b", "*, *", "*a, *b", "a=unknown", "1a", "a,,b", "a='x"}) {
    EXPECT_THROW(parse_signature(bad), std::invalid_argument) << bad;
  }
}

TEST(Signature, MissingNamesReadLikeCPython) {
  EXPECT_EQ(join_missing_names({"a"}), "'a'");
  EXPECT_EQ(join_missing_names({"a", "b"}), "'a' and 'b'");
  // Three or more names get a serial comma before "and"; two names get none.
  EXPECT_EQ(join_missing_names({"a", "b", "c"}), "'a', 'b', and 'c'");
}

TEST(ModulePaths, FilesFollowTheDottedName) {
  EXPECT_EQ(module_relative_path("vexo_core", true, '/'), "vexo_core/__init__.py");
  EXPECT_EQ(module_relative_path("vexo_core.db.events", false, '/'), "vexo_core/db/events.py");
  EXPECT_EQ(module_relative_path("vexo_core.db", true, '\\'), "vexo_core\\db\\__init__.py");
  EXPECT_EQ(module_file("/opt/lib", "vexo_core.store", false, '/'), "/opt/lib/vexo_core/store.py");
  // A trailing separator on the root is not doubled.
  EXPECT_EQ(module_file("/opt/lib/", "vexo_core.store", false, '/'), "/opt/lib/vexo_core/store.py");
  EXPECT_EQ(parent_directory("/opt/lib/vexo_core/__init__.py", '/'), "/opt/lib/vexo_core");
  // A path with no separator has an empty parent.
  EXPECT_EQ(parent_directory("file.py", '/'), "");
}
