"""Edge, RecognizedEntity, Relation and Recognized, made from public values
through the test probe until recognize and relate calls land."""
import pytest



def found(probe, text="Zoë", start=0, end=3, length=3, kind="PERSON", strength=1.0):
    return probe.recognized_entity(text, start, end, length, kind, strength)


class TestEdge:
    def test_works_for(self, probe):
        edge = probe.edge("works_for", ("Ann", "PERSON"), ("Acme", "ORG"), 0.75, False)
        assert repr(edge) == (
            'Edge(relation="works_for", source=Entity(name=<3 bytes withheld>, kind=<6 bytes '
            'withheld>), target=Entity(name=<4 bytes withheld>, kind=<3 bytes withheld>), '
            "probability=0.75, either=False)")
        assert (edge.relation, edge.probability, edge.either) == ("works_for", 0.75, False)
        assert (edge.source.name, edge.source.kind, edge.target.name) == ("Ann", "PERSON", "Acme")
        assert type(edge.source) is probe.Entity
        assert edge.source is not edge.source

    def test_read_only_and_not_made_from_python(self, probe):
        edge = probe.edge("r", ("a", "b"), ("c", "d"), 0.5, True)
        with pytest.raises(AttributeError):
            edge.relation = "x"
        for cls in (probe.Edge, probe.RecognizedEntity, probe.Relation, probe.Recognized):
            with pytest.raises(TypeError):
                cls()

    def test_docstrings(self, probe):
        assert probe.Edge.either.__doc__ == "The edge holds both ways; its ends are in input order."
        assert probe.Relation.either.__doc__ == "The relation holds both ways; its ends are in the order found."


class TestRecognizedEntity:
    def test_code_point_positions_and_byte_sizes(self, probe):
        entity = found(probe)
        assert (entity.text, entity.start, entity.end, entity.length, entity.kind) == (
            "Zoë", 0, 3, 3, "PERSON")
        assert repr(entity) == ("RecognizedEntity(text=<4 bytes withheld>, start=0, end=3, "
                                "length=3, kind=<6 bytes withheld>, strength=1)")

    @pytest.mark.parametrize("value, shown", [
        (1.0, "1"), (0.0, "0"), (0.5, "0.5"), (0.1, "0.1"), (1 / 3, "0.3333333333333333"),
        (1e-7, "0.0000001"), (0.000123, "0.000123"),
    ])
    def test_numbers_in_shortest_plain_form(self, probe, value, shown):
        assert repr(found(probe, strength=value)).endswith(f"strength={shown})")
        edge = probe.edge("r", ("a", "b"), ("c", "d"), value, False)
        assert f"probability={shown}," in repr(edge)


class TestRelation:
    @pytest.mark.parametrize("name, quoted", [
        ("works_for", '"works_for"'),
        ('say "hi"\n', r'"say \"hi\"\n"'),
        ("a\\b\tc\rd\0e", r'"a\\b\tc\rd\0e"'),
        ("e\u0301 x\u00a0y\u200bz", r'"e\u{301} x\u{a0}y\u{200b}z"'),
        ("\x7f\u2028\ue000\U000e0001ü", r'"\u{7f}\u{2028}\u{e000}\u{e0001}ü"'),
        ("\u0903\u20dd\U0010ffff", r'"\u{903}\u{20dd}\u{10ffff}"'),
    ])
    def test_rule_names_are_quoted_with_escapes(self, probe, name, quoted):
        relation = probe.relation(name, found(probe), found(probe, "Acme", 9, 13, 4, "ORG", 0.5), 0.25, True)
        assert relation.relation == name
        assert repr(relation) == (
            f"Relation(relation={quoted}, source=RecognizedEntity(text=<4 bytes withheld>, "
            "start=0, end=3, length=3, kind=<6 bytes withheld>, strength=1), "
            "target=RecognizedEntity(text=<4 bytes withheld>, start=9, end=13, length=4, "
            "kind=<3 bytes withheld>, strength=0.5), probability=0.25, either=True)")

    def test_ends_are_new_objects(self, probe):
        relation = probe.relation("r", found(probe), found(probe), 0.5, False)
        assert type(relation.source) is probe.RecognizedEntity
        assert relation.source is not relation.source


class TestRecognized:
    def test_relations_none_without_rules_and_a_list_with_them(self, probe):
        without = probe.recognized([found(probe), found(probe)], None)
        assert repr(without) == "Recognized(entities=2, relations=None)"
        assert without.relations is None
        empty = probe.recognized([], [])
        assert repr(empty) == "Recognized(entities=0, relations=0)"
        assert empty.relations == []

    def test_nested_values_are_fresh_on_every_read(self, probe):
        recognized = probe.recognized([found(probe)], [("r", found(probe), found(probe), 0.5, False)])
        first, second = recognized.entities, recognized.entities
        assert first is not second and first[0] is not second[0]
        assert [e.text for e in first] == [e.text for e in second] == ["Zoë"]
        first.clear()
        assert len(recognized.entities) == 1
        assert recognized.relations[0].relation == "r"
        assert recognized.relations is not recognized.relations
