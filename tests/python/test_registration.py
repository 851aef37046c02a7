"""The module's namespace: what the execution step registers, in order, and
the rules every class keeps."""
import weakref

import pytest

import velquorin._velquorin as m

REGISTERED = [
    "VelquorinError", "UsageError", "BackendError", "LocalError", "Cancelled",
    "DeadlineError", "DefectError",
    "_Engine", "Call", "Tally", "_Stream", "CancelToken", "CompletionReceipt", "Completion",
    "Question", "_QuestionSet", "_Recognize", "_Relate", "Entity", "Edge", "RecognizedEntity",
    "Relation", "Recognized", "_Arrow", "_Pandas", "_annotate_frame", "_recognize_frame",
    "_annotate_column", "_recognize_column", "_exit_gate",
]
# The classes Python may call, with arguments that make an instance.
CONSTRUCTED = {
    "_Engine": {"base_url": "http://127.0.0.1:9/v1"},
    "Tally": (),
    "CancelToken": (),
    "Entity": ("Ann", "PERSON"),
    "_Pandas": ([], True),
}
# One instance of each class without a constructor, made by the module or,
# where no call of the module makes one yet, by the test probe.
MADE = {
    "Call": lambda probe: probe.call([], 1.0, None, []),
    "Question": lambda probe: m.Question._ordering("rank", "Which?"),
    "_QuestionSet": lambda probe: m._QuestionSet._from_json(
        '{"version": 1, "questions": {"a": {"decide": "a?"}}}'),
    "_Recognize": lambda probe: m._Recognize._build([], [], None, None),
    "_Relate": lambda probe: m._Relate._build([("r", "*", "*", False)], None),
    "_Stream": lambda probe: m._Engine(base_url="http://127.0.0.1:9/v1")._stream(
        "decide", m.Question._ordering("rank", "Which?"), iter([]), None, None, None, None),
    "CompletionReceipt": lambda probe: probe.run("ok")[1],
    "Completion": lambda probe: probe.run("ok")[1].result(0),
    # The result classes come from recognize and relate calls; the probe
    # makes them from public values.
    "Edge": lambda probe: probe.edge("r", ("a", "b"), ("c", "d"), 0.5, True),
    "RecognizedEntity": lambda probe: _found(probe),
    "Relation": lambda probe: probe.relation("r", _found(probe), _found(probe), 0.5, False),
    "Recognized": lambda probe: probe.recognized([_found(probe)], None),
}
# Made by the probe, whose classes are its own copies of the module's.
PROBE_MADE = {"Call", "CompletionReceipt", "Completion", "Edge", "RecognizedEntity", "Relation",
              "Recognized"}


def _found(probe):
    return probe.recognized_entity("Zoë", 0, 3, 3, "PERSON", 1.0)


DOCS = {
    "_Engine": "The engine behind `vq.Engine` and the module functions.",
    "Call": None,
    "Tally": "",
    "_Stream": None,
    "CancelToken": "A cancel flag any thread may set. Every call handed it stops, and an\n"
                   "interrupt never sets it.",
    "CompletionReceipt": None,
    "Completion": None,
    "Question": "One built question. Make one with `vq.question`.",
    "_QuestionSet": "A named question set for `annotate`.",
    "_Recognize": "What `recognize` asks.",
    "_Relate": "What `relate` asks.",
    "Entity": "A name and its kind, as `relate` reads and returns them.",
    "Edge": "One relation between two entities and its probability.",
    "RecognizedEntity": "One name `recognize` found: its text, where it sits counted in Python\n"
                        "string positions, its length in the same unit, its kind, and its strength.",
    "Relation": "One relation between two recognized names and its probability.",
    "Recognized": "What `recognize` found: the names, and the relations when rules were given.",
    "_Pandas": "A pandas Series the package marked for the door (a holder) or the list reader.",
}
SIGNATURES = {
    "_Engine": "(*, base_url=None, model=None, throttle=None, batch=None, max_requests=None, "
               "max_requests_total=None, max_request_bytes=None, cache=None, timeout=None, "
               "max_retries=None, record=None, replay=None, profile=None)",
    "Tally": "()",
    "CancelToken": "()",
    "Entity": "(name, kind)",
    "_Pandas": "(value, list)",
}


def test_all_lists_the_registered_names_in_order():
    assert m.__all__ == REGISTERED
    for name in REGISTERED:
        assert getattr(m, name).__name__ == name


def test_module_has_an_empty_docstring():
    assert m.__doc__ == ""


@pytest.mark.parametrize("name", list(DOCS))
def test_class_rules(name, home, probe):
    cls = getattr(m, name)
    assert cls.__module__ == "velquorin._velquorin"
    assert cls.__doc__ == DOCS[name]
    assert cls.__text_signature__ == SIGNATURES.get(name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name in CONSTRUCTED:
        args = CONSTRUCTED[name]
        obj = cls(**args) if isinstance(args, dict) else cls(*args)
    else:
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            object.__new__(cls)
        if name not in MADE:
            return
        obj = MADE[name](probe)
    assert type(obj) is (getattr(probe, name) if name in PROBE_MADE else cls)
    with pytest.raises(AttributeError):
        obj.not_an_attribute = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


METHODS = [
    # (class, member, __doc__, __text_signature__)
    ("Call", "_with_value", None, "($self, value)"),
    ("Call", "_with_probability", None, "($self, probability)"),
    ("CancelToken", "cancel", "Stop every call that holds this token.", "($self)"),
    ("CompletionReceipt", "result", None, "($self, timeout=None)"),
    ("_Stream", "close", None, "($self)"),
]


@pytest.mark.parametrize("cls,member,doc,signature", METHODS)
def test_method_docstrings_and_signatures(cls, member, doc, signature):
    method = getattr(getattr(m, cls), member)
    assert method.__doc__ == doc
    assert method.__text_signature__ == signature


PROPERTIES = [
    ("Call", "value", None), ("Call", "probability", None), ("Call", "facts", None),
    ("Call", "details", None), ("Tally", "facts", None),
    ("CancelToken", "cancelled", "Whether `cancel` has run."),
    ("CompletionReceipt", "done", None), ("_Stream", "facts", None),
] + [("Completion", name, None)
     for name in ("outcome", "facts", "details", "kind", "message", "retryable")]


@pytest.mark.parametrize("cls,member,doc", PROPERTIES)
def test_properties_are_read_only(cls, member, doc, probe, home):
    descriptor = getattr(m, cls).__dict__[member]
    assert descriptor.__doc__ == doc
    make = MADE.get(cls)
    obj = make(probe) if make else getattr(m, cls)(*CONSTRUCTED[cls])
    with pytest.raises(AttributeError):
        setattr(obj, member, 1)


FUNCTIONS = {
    "_annotate_frame": (
        "(engine, questions, records, on, batch_value, deadline, token)",
        "`annotate(set, frame, on=)`: the frame with one new column per question."),
    "_recognize_frame": (
        "(engine, ask, records, on, deadline, token)",
        "`recognize(frame, on=)`: one row per name, over `each_named`."),
    "_annotate_column": (
        "(engine, questions, series, batch_value, deadline, token)",
        "`annotate(set, df, on=)` over a pandas frame's marked `on` column: each\n"
        "question's name to its values and dtype name, in set order (ticket 0122)."),
    "_recognize_column": (
        "(engine, ask, series, deadline, token)",
        "`recognize(df, on=)` over a pandas frame's `on` column: one list of\n"
        "names per row, each a `dict` of 0106's fields but `row` (ticket 0122)."),
}


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_frame_functions_carry_their_signature_and_docstring(name):
    import inspect
    function = getattr(m, name)
    signature, doc = FUNCTIONS[name]
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc
    parameters = inspect.signature(function).parameters.values()
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in parameters)
