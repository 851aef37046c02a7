"""The checks and conversions of Python inputs, reached through the test
probe until their calls land. Pandas, polars and pyarrow objects are stood
in for by small classes whose __module__ names the package, and by objects
that offer the Arrow or dataframe interchange attributes."""
import re

import pytest


CONTAINER = ("filter, rank, find, and relate read a list of str, not a column, and annotate and "
             "recognize read a column only from a Polars or pandas frame with on=. Pass "
             "column.to_list()")
DEADLINE = "`deadline_ms` is a whole number of milliseconds"


def of_package(package, **attributes):
    """An instance of a class that comes from `package`."""
    return type("Stand", (), {"__module__": package, **attributes})()


class Counted:
    """An iterable that counts the items read from it."""

    def __init__(self, items, **attributes):
        self.items, self.reads = list(items), 0
        for name, value in attributes.items():
            setattr(self, name, value)

    def __iter__(self):
        for item in self.items:
            self.reads += 1
            yield item


def refused(message, call, *args):
    """Checks that call(*args) raises the probe's UsageError `message`."""
    with pytest.raises(Exception, match=f"^{re.escape(message)}$") as raised:
        call(*args)
    assert type(raised.value).__name__ == "UsageError"
    assert raised.value.kind == "usage" and raised.value.retryable is False
    return raised.value


class TestTop:
    def test_packages(self, probe):
        pandas_base = type("Series", (), {"__module__": "pandas.core.series"})
        derived = type("Mine", (pandas_base,), {"__module__": "mine.things"})
        assert probe.top(derived()) == "pandas"
        assert probe.top(of_package("polars.series.series")) == "polars"
        assert probe.top(of_package("nodots")) == "nodots"
        assert probe.top([]) == "builtins"

    def test_a_failing_module_read_is_raised(self, probe):
        class Meta(type):
            @property
            def __module__(cls):
                raise ValueError("no module")

        with pytest.raises((ValueError, AttributeError)):
            probe.top(Meta("Odd", (), {})())


class TestTexts:
    def test_records_in_order(self, probe):
        assert probe.texts(["a", "b"]) == ["a", "b"]
        assert probe.texts(("a", "é")) == ["a", "é"]
        assert probe.texts(x for x in ["g"]) == ["g"]
        assert probe.texts([]) == []
        assert probe.texts([type("S", (str,), {})("sub")]) == ["sub"]

    @pytest.mark.parametrize("records, message", [
        ("abc", "the records are a list of str, not one str"),
        (5, "the records are a list, tuple, or other iterable of str"),
        (["a", None], "record 1 is not a str"),
        (["a", b"b"], "record 1 is not a str"),
        (["a", "b", "\udcff"], "record 2 holds a lone surrogate, which is not Unicode text"),
    ])
    def test_refusals(self, probe, records, message):
        refused(message, probe.texts, records)

    def test_an_error_raised_while_iterating_passes_through(self, probe):
        def failing():
            yield "a"
            raise ValueError("from the generator")

        with pytest.raises(ValueError, match="^from the generator$"):
            probe.texts(failing())

    def test_a_plain_iterable_is_read(self, probe):
        records = Counted(["a", "b"])
        assert probe.texts(records) == ["a", "b"] and records.reads == 2

    @pytest.mark.parametrize("make", [
        lambda: of_package("pandas.core.series"),
        lambda: of_package("polars.series.series"),
        lambda: of_package("pyarrow.lib"),
        lambda: Counted(["a"], __arrow_c_stream__=None),
        lambda: Counted(["a"], __arrow_c_array__=None),
        lambda: Counted(["a"], __dataframe__=None),
    ])
    def test_columns_are_refused_before_any_item_is_read(self, probe, make):
        container = make()
        refused(CONTAINER, probe.texts, container)
        refused(CONTAINER, probe.entities, container)
        assert getattr(container, "reads", 0) == 0

    def test_a_package_class_that_iterates_is_refused_unread(self, probe):
        Series = type("Series", (Counted,), {"__module__": "pandas.core.series"})
        series = Series(["a"])
        refused(CONTAINER, probe.texts, series)
        assert series.reads == 0

    def test_listed_nullable(self, probe):
        assert probe.listed_nullable(["a", None, "c"]) == ["a", None, "c"]
        refused("record 1 is not a str", probe.listed_nullable, ["a", 3])
        refused("record 0 holds a lone surrogate, which is not Unicode text",
                probe.listed_nullable, ["\udcff"])
        refused("the records are a list, tuple, or other iterable of str", probe.listed_nullable, 5)

    def test_string(self, probe):
        assert probe.string("abc", "the evidence") == "abc"
        assert probe.string(5, "the evidence") is None
        refused("the evidence holds a lone surrogate, which is not Unicode text",
                probe.string, "a\udcff", "the evidence")


class TestColumns:
    @pytest.mark.parametrize("make, expected", [
        (lambda probe: ["a"], False),
        (lambda probe: "a", False),
        (lambda probe: probe._Pandas(["a"], True), True),
        (lambda probe: probe._Pandas(["a"], False), True),
        (lambda probe: of_package("pandas.core.frame"), True),
        (lambda probe: of_package("polars.series.series"), False),
        (lambda probe: Counted([], __arrow_c_stream__=None), True),
        (lambda probe: Counted([], __arrow_c_array__=None), True),
        (lambda probe: Counted([], __dataframe__=None), False),
    ])
    def test_is_column(self, probe, make, expected):
        assert probe.is_column(make(probe)) is expected

    def test_a_failing_attribute_lookup_is_raised(self, probe):
        class Odd:
            def __getattr__(self, name):
                raise KeyError(name)

        with pytest.raises(KeyError):
            probe.is_column(Odd())

    def test_polars_frame(self, probe):
        frame = of_package("polars.dataframe.frame", __arrow_c_stream__=None)
        assert probe.polars_frame(frame, "annotate") is None
        for other in (["a"], of_package("polars.dataframe.frame"), of_package("pandas.core.frame")):
            refused("recognize with on= takes a Polars or pandas DataFrame; a list of str takes no on=",
                    probe.polars_frame, other, "recognize")

    def test_pandas_holder(self, probe):
        value = ["a"]
        held = probe._Pandas(value, list=False)
        assert type(held) is probe._Pandas
        for flag in (1, None, "yes"):
            with pytest.raises(TypeError, match="'list'"):
                probe._Pandas(value, flag)

    def test_pandas_holder_is_collected_in_a_cycle(self, probe):
        import gc
        import weakref

        class Box:
            pass

        box = Box()
        box.held = probe._Pandas(box, True)
        alive = weakref.ref(box)
        del box
        gc.collect()
        assert alive() is None


class TestEntities:
    def test_accepted_forms(self, probe):
        found = probe.recognized_entity("Zoë", 0, 3, 3, "PERSON", 0.5)
        given = [
            ("Ann", "PERSON"),
            {"name": "Acme", "kind": "ORG"},
            {"text": "Bob", "kind": "PERSON"},
            probe.Entity("Eve", "PERSON"),
            found,
        ]
        assert probe.entities(given) == [("Ann", "PERSON"), ("Acme", "ORG"), ("Bob", "PERSON"),
                                         ("Eve", "PERSON"), ("Zoë", "PERSON")]
        assert probe.entities(iter([])) == []

    @pytest.mark.parametrize("item", [
        ["Ann", "PERSON"],
        ("Ann",),
        ("Ann", "PERSON", "x"),
        ("Ann", 5),
        ("Ann", "\udcff"),
        {"name": "Ann"},
        {"kind": "PERSON"},
        {"name": 5, "kind": "PERSON"},
        "Ann",
        None,
    ])
    def test_refused_items_name_their_number(self, probe, item):
        refused("entity 1 is not a (name, kind) pair, a dict with name and kind, or an Entity",
                probe.entities, [("Ann", "PERSON"), item])

    def test_whole_given_refusals(self, probe):
        refused("the entities are a list of (name, kind) pairs", probe.entities, 5)
        with pytest.raises(probe.UsageError, match="^a relation entity has a nonblank name and kind$"):
            probe.entities([(" ", "PERSON")])


class TestControls:
    @pytest.mark.parametrize("deadline, expected", [
        (None, (False, 0)),
        (-1, (True, -1)),
        (0, (True, 0)),
        (1500, (True, 1500)),
        (4294967295000, (True, 4294967295000)),
    ])
    def test_accepted(self, probe, deadline, expected):
        assert probe.controls(deadline, None) == (*expected, None)

    def test_refused_before_the_range_check(self, probe):
        bool_ = type("bool_", (), {"__index__": lambda self: 1})
        for deadline in (True, False, bool_(), 1.5, "10", 2**63):
            refused(DEADLINE, probe.controls, deadline, None)

    def test_the_range_check_is_the_public_one(self, probe):
        for deadline in (-2, 4294967295001):
            with pytest.raises(probe.UsageError) as raised:
                probe.controls(deadline, None)
            assert str(raised.value) != DEADLINE

    def test_an_index_object_is_a_number(self, probe):
        assert probe.controls(type("N", (), {"__index__": lambda self: 7})(), None) == (True, 7, None)

    def test_the_token_is_kept_as_given(self, probe):
        assert probe.controls(None, False) == (False, 0, False)
        assert probe.controls(5, True) == (True, 5, True)


class TestWhole:
    def test_whole(self, probe):
        message = "n is a whole number"
        assert probe.whole(2, message) == 2
        assert probe.whole(type("I", (int,), {})(5), message) == 5
        assert probe.whole(-(2**63), message) == -(2**63)
        for value in (True, 2.0, 2**63, "2", None):
            refused(message, probe.whole, value, message)
