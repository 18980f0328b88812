import copy
import pickle

import pytest

from vexo_core.store import Store


class Named:
    def __init__(self, name):
        self.name = name


def test_miss_raises_attribute_error_with_only_the_name():
    store = Store()
    with pytest.raises(AttributeError) as info:
        store.missing
    assert info.value.args == ("missing",)
    assert isinstance(info.value.__context__, KeyError)


def test_write_then_read_returns_the_object_itself():
    store = Store()
    value = [1, 2]
    store.field = value
    assert store.field is value
    assert vars(store) == {"_db": {"field": value}, "_parent_store": None, "_pipeline_name": None}


def test_parent_chain_read_write_delete():
    root = Store()
    child = Store(parent_store=root)
    root.x = 1
    assert child.x == 1
    child.x = 2
    assert (root.x, child.x) == (1, 2)
    del child.x
    assert child.x == 1
    with pytest.raises(AttributeError) as info:
        del child.x
    assert info.value.args == ("x",)
    assert root.x == 1


def test_set_default_writes_only_where_nothing_is_visible():
    root = Store()
    child = Store(root)
    shared = []
    root.items = shared
    root.nothing = None
    child.set_default("items", ["other"])
    child.set_default("nothing", "x")
    child.set_default("fresh", 3)
    assert child.items is shared
    assert child.nothing is None
    assert child._db == {"fresh": 3}
    child.items.append(1)
    assert root.items == [1]


def test_set_default_rejects_non_text_field():
    with pytest.raises(TypeError):
        Store().set_default(1, 2)


def test_alias_is_lower_cased_pipeline_name_and_counts_as_present():
    root = Store()
    root.set_pipeline(Named("DataPipeline"))
    assert root.datapipeline is root
    root.set_default("datapipeline", 1)
    assert "datapipeline" not in root._db
    root.DataPipeline = 5  # the original spelling is an ordinary field
    assert root.DataPipeline == 5
    child = Store(root)
    child.set_pipeline(Named("Other"))
    assert child.datapipeline is root
    assert child.other is child


def test_alias_hides_a_field_of_the_same_name():
    store = Store()
    store.dataset = "data"
    store.set_pipeline(Named("Dataset"))
    assert store.dataset is store


def test_direct_alias_write_and_method_named_fields():
    store = Store()
    store._pipeline_name = "p"
    assert store._db == {} and store.p is store
    store.set_default = "shadow"
    assert store._db["set_default"] == "shadow"
    assert callable(store.set_default)


@pytest.mark.parametrize("parent", [None, 0, "", []])
def test_false_parent_ends_the_chain(parent):
    with pytest.raises(AttributeError):
        Store(parent).anything


def test_set_pipeline_without_name_leaves_alias():
    store = Store()
    with pytest.raises(AttributeError):
        store.set_pipeline(object())
    assert store._pipeline_name is None


def test_dict_holds_exactly_the_three_internal_fields():
    store = Store()
    for i in range(50):
        setattr(store, f"f{i}", i)
    assert list(vars(store)) == ["_db", "_parent_store", "_pipeline_name"]
    assert "f3" not in dir(store)


def test_store_survives_copy_and_pickle():
    root = Store()
    root.set_pipeline(Named("Root"))
    root.a = [1, 2]
    child = Store(root)
    child.b = {"k": 1}

    shallow = copy.copy(child)
    assert shallow.b is child.b and shallow.a is root.a

    deep = copy.deepcopy(child)
    assert deep.b == {"k": 1} and deep.a == [1, 2] and deep.root is deep._parent_store

    loaded = pickle.loads(pickle.dumps(child, protocol=4))
    assert loaded.b == {"k": 1}
    assert loaded.a == [1, 2]
    assert loaded.root is loaded._parent_store
    with pytest.raises(AttributeError):
        loaded.nothing


def test_store_made_without_constructor_reports_every_name_missing():
    bare = Store.__new__(Store)
    assert not hasattr(bare, "anything")
    with pytest.raises(AttributeError):
        bare.x = 1


@pytest.mark.parametrize("target", [int, 5, object()])
def test_init_refuses_what_is_not_a_store(target):
    with pytest.raises(TypeError) as info:
        Store.__init__(target)
    assert str(info.value) == f"descriptor '__init__' for 'Store' objects doesn't apply to a '{type(target).__name__}' object"
    assert "_db" not in vars(int)
