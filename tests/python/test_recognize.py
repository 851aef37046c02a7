"""_Recognize, _Relate and Entity: the keyword form, question files and their
JSON text, and the entity value a caller gives relate."""
import re

import pytest

import velquorin._velquorin as vq

R, L = vq._Recognize, vq._Relate
RULE = ("works_for", "PERSON", "ORG", False)
KINDS = [("PERSON", None), ("ORG", "a company")]


class TestRecognizeBuild:
    @pytest.mark.parametrize("kinds, relations, threshold, relation_threshold", [
        ([], [], None, None),
        (KINDS, [RULE], None, None),
        (tuple(KINDS), ((*RULE[:3], True),), 1, 0.25),
        ([(f"K{i}", None) for i in range(20)], [], 0.5, None),
        (KINDS, [("near", "*", "*", True)], None, None),
    ])
    def test_accepted(self, kinds, relations, threshold, relation_threshold):
        assert type(R._build(kinds, relations, threshold, relation_threshold)) is R

    @pytest.mark.parametrize("kinds, relations, threshold, relation_threshold, message", [
        ([("PERSON", "   ")], [], None, None, "a description is text, not white space"),
        ([(f"K{i}", None) for i in range(21)], [], None, None,
         "recognize takes 0 to 20 distinct, nonblank kinds"),
        ([("P", None), ("P", None)], [], None, None, "recognize takes 0 to 20 distinct, nonblank kinds"),
        (KINDS, [("r", "NOBODY", "ORG", False)], None, None,
         "a relation source and target name a kind or explicit `*`"),
        (KINDS, [RULE, RULE], None, None, "each relation has its own name"),
        ([], [], 0, None, "a single cut is above zero and at most one"),
        ([], [], None, 1.5, "a single cut is above zero and at most one"),
    ])
    def test_refused_by_the_builder(self, kinds, relations, threshold, relation_threshold, message):
        with pytest.raises(vq.UsageError, match=f"^{re.escape(message)}$") as raised:
            R._build(kinds, relations, threshold, relation_threshold)
        assert raised.value.kind == "usage"

    @pytest.mark.parametrize("kinds, relations, threshold, parameter", [
        (KINDS, [("works_for", "PERSON", "ORG", 1)], None, "relations"),
        (KINDS, [("works_for", "PERSON", "ORG")], None, "relations"),
        (KINDS, [["works_for", "PERSON", "ORG", False]], None, "relations"),
        ("PERSON", [], None, "kinds"),
        ([("PERSON",)], [], None, "kinds"),
        ([("PERSON", 3)], [], None, "kinds"),
        (KINDS, [], "0.5", "threshold"),
    ])
    def test_a_wrong_shape_is_a_type_error_naming_the_parameter(
            self, kinds, relations, threshold, parameter):
        with pytest.raises(TypeError, match=f"'{parameter}'"):
            R._build(kinds, relations, threshold, None)


class TestRelateBuild:
    def test_rules_and_cuts(self):
        assert type(L._build([RULE], 1)) is L
        assert type(L._build([RULE, ("near", "*", "*", True)], None)) is L
        with pytest.raises(vq.UsageError, match="^relate takes one or more distinct relation rules$"):
            L._build([], None)
        with pytest.raises(vq.UsageError, match="^a single cut is above zero and at most one$"):
            L._build([RULE], 0)
        with pytest.raises(TypeError, match="'relations'"):
            L._build([RULE[:3]], None)


class TestFiles:
    BAD_CUT = '{"version": 1, "recognize": {}, "threshold": 0}'

    @pytest.mark.parametrize("cls, text, message", [
        (R, BAD_CUT, "recognize thresholds are single cuts above zero and at most one"),
        (R, '{"version": 2, "recognize": {}}', None),
        (R, '{"version": 1, "recognize": {}, "on": ["/x"]}', None),
        (L, '{"version": 1, "relate": {}}', None),
        (L, "{", None),
    ])
    def test_a_broken_rule_is_usage_from_text_and_local_from_a_file(self, tmp_path, cls, text, message):
        path = tmp_path / "ask.json"
        path.write_text(text)
        with pytest.raises(vq.UsageError) as from_text:
            cls._from_json(text)
        with pytest.raises(vq.LocalError) as from_file:
            cls._load(path)
        assert str(from_file.value) == str(from_text.value)
        if message is not None:
            assert str(from_text.value) == message

    def test_good_files_and_texts(self, tmp_path):
        recognize = '{"version": 1, "recognize": {"kinds": {"PERSON": null}}}'
        relate = '{"version": 1, "relate": {"relations": [{"name": "r"}]}}'
        (tmp_path / "r.json").write_text(recognize)
        (tmp_path / "l.json").write_text(relate)
        assert type(R._from_json(recognize)) is R and type(R._load(tmp_path / "r.json")) is R
        assert type(L._from_json(relate)) is L and type(L._load(str(tmp_path / "l.json"))) is L

    @pytest.mark.timeout(20)
    def test_unreadable_files(self, tmp_path):
        too_large = tmp_path / "big.json"
        too_large.write_text('{"version": 1, "recognize": {}}' + " " * 1_048_576)
        for cls, word in ((R, "recognize"), (L, "relate")):
            with pytest.raises(vq.LocalError, match=f"^the {word} file could not be read$"):
                cls._load(tmp_path / "missing.json")
            with pytest.raises(vq.LocalError, match=f"^the {word} file could not be read$"):
                cls._load("/dev/zero")
            with pytest.raises(vq.LocalError, match=f"^the {word} file is too large$"):
                cls._load(too_large)

    def test_no_constructor(self):
        for cls in (R, L):
            with pytest.raises(TypeError):
                cls()


class TestEntity:
    @pytest.mark.parametrize("name, kind, shown", [
        ("Ann", "PERSON", "Entity(name=<3 bytes withheld>, kind=<6 bytes withheld>)"),
        ("Zoë", "", "Entity(name=<4 bytes withheld>, kind=<0 bytes withheld>)"),
        ("  ", "\u0301", "Entity(name=<2 bytes withheld>, kind=<2 bytes withheld>)"),
    ])
    def test_texts_as_given_and_only_their_sizes_shown(self, name, kind, shown):
        entity = vq.Entity(name, kind=kind)
        assert (entity.name, entity.kind, repr(entity)) == (name, kind, shown)

    def test_refusals_and_read_only_attributes(self):
        with pytest.raises(TypeError, match="'name'"):
            vq.Entity(5, "PERSON")
        with pytest.raises(TypeError, match="'kind'"):
            vq.Entity("Ann", None)
        entity = vq.Entity("Ann", "PERSON")
        with pytest.raises(AttributeError):
            entity.name = "Bob"

    def test_identity_only(self):
        a, b = vq.Entity("Ann", "PERSON"), vq.Entity("Ann", "PERSON")
        assert a != b and a == a and hash(a) != hash(b)
