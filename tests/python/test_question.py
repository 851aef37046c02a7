"""Question and _QuestionSet: reading question files and their JSON text,
keyword settings, rank and find questions, equality and the source form."""
import os
import pathlib

import pytest

import velquorin._velquorin as vq

Q = vq.Question
TOO_LARGE = "the question file is too large"
UNREADABLE = "the question file could not be read"
DECIDE = '{"decide": "Is it red?"}'
BANDED = '{"decide":  "Is it red?", "threshold": "0.2:0.8"}\n'


def padded(size):
    """A valid decide question file of exactly `size` bytes."""
    return DECIDE + " " * (size - len(DECIDE))


def written(folder, name, data):
    path = folder / name
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    return path


class TestLoad:
    def test_a_file_of_the_largest_size_is_read_and_one_byte_more_is_refused(self, tmp_path):
        assert Q._load(written(tmp_path, "exact.json", padded(1_048_576))).kind == "decide"
        with pytest.raises(vq.LocalError, match=f"^{TOO_LARGE}$") as raised:
            Q._load(str(written(tmp_path, "over.json", padded(1_048_577))))
        assert raised.value.kind == "local" and raised.value.retryable is False

    @pytest.mark.timeout(20)
    def test_what_is_not_a_readable_utf8_file_is_refused_at_once(self, tmp_path):
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)  # nobody writes: a reader that waited would hang here
        cases = {
            "missing": tmp_path / "missing.json",
            "folder": tmp_path,
            "fifo": fifo,
            "device": pathlib.Path("/dev/zero"),
            "latin-1": written(tmp_path, "latin1.json", b'{"decide": "caf\xe9?"}'),
            "zero byte": str(written(tmp_path, "q.json", DECIDE)) + "\0.txt",
        }
        for name, path in cases.items():
            with pytest.raises(vq.LocalError, match=f"^{UNREADABLE}$"):
                Q._load(path)

    def test_a_path_of_another_class_is_a_type_error_naming_path(self, tmp_path):
        for path in (b"/tmp/q.json", 5, None):
            with pytest.raises(TypeError, match="'path'"):
                Q._load(path)

    @pytest.mark.parametrize("text, message", [
        ("{", None),
        ("{}", None),
        ('{"decide": "  "}', "the question file's `decide`: a question is text, not white space"),
        ('{"decide": "Is it?", "threshold": "2"}', None),
        ('{"choose": "Which?", "options": ["a"]}', None),
    ])
    def test_a_broken_rule_is_usage_from_text_and_local_from_a_file(self, tmp_path, text, message):
        with pytest.raises(vq.UsageError) as from_text:
            Q._from_json(text)
        with pytest.raises(vq.LocalError) as from_file:
            Q._load(written(tmp_path, "q.json", text))
        assert str(from_file.value) == str(from_text.value)
        assert from_file.value.kind == "local" and from_text.value.kind == "usage"
        if message is not None:
            assert str(from_text.value) == message


class TestQuestion:
    def test_a_banded_question_is_a_decide_question_that_offers_no_none(self):
        q = Q._from_json(BANDED)
        assert q.kind == "decide"
        assert repr(q) == "Question(kind='decide')"
        assert q._json() == BANDED  # the exact text, white space included
        with pytest.raises(vq.UsageError, match="^only a find question offers none$"):
            q._offering_none()

    def test_rank_and_find_questions_have_no_source_form(self):
        for verb, kind in (("find", "find"), ("rank", "rank"), ("anything", "rank")):
            q = Q._ordering(verb, "Which is the invoice?")
            assert q.kind == kind
            with pytest.raises(vq.UsageError, match="^this question has no judge source form$"):
                q._json()

    def test_a_find_question_offering_none_is_still_a_find_question(self):
        none = Q._ordering("find", "Which is the invoice?")._offering_none()
        assert none.kind == "find" and repr(none) == "Question(kind='find')"
        with pytest.raises(vq.UsageError, match="^only a find question offers none$"):
            Q._from_json('{"choose": "Which?", "options": ["a", "b"]}')._offering_none()

    def test_a_blank_ordering_text_is_refused(self):
        with pytest.raises(vq.UsageError, match="^a question is text, not white space$"):
            Q._ordering("rank", "   ")

    def test_classes_of_arguments_are_checked_first(self):
        with pytest.raises(TypeError, match="'text'"):
            Q._from_json(b"{}")
        with pytest.raises(TypeError, match="'verb'"):
            Q._ordering(1, "x")
        with pytest.raises(TypeError, match="'text'"):
            Q._settings("decide", 5, "{}")
        with pytest.raises(TypeError):
            Q()


class TestSettings:
    @pytest.mark.parametrize("verb, text, keywords, expected", [
        ("rank", None, "{}", (None, None, False, None, None)),
        ("rank", None, '{"batch": "max"}', (None, None, True, None, None)),
        ("rank", None, '{"batch": 8}', (None, 8, False, None, None)),
        ("rank", None, '{"context": " a ", "deadline_ms": 250}', (None, None, False, " a ", 250)),
    ])
    def test_the_call_controls(self, verb, text, keywords, expected):
        assert Q._settings(verb, text, keywords) == expected

    def test_a_verb_without_question_keywords_is_refused_with_a_text(self):
        with pytest.raises(vq.UsageError, match="^this verb takes no question keywords$"):
            Q._settings("rank", "Which?", "{}")

    def test_keywords_build_the_question_of_their_verb(self):
        # Each verb is mapped by its name: a mix-up of verb numbers would
        # read score levels as tag labels and fail or change the kind.
        for verb, keywords in (
            ("score", '{"levels": ["low", "mid", "high"]}'),
            ("tag", '{"labels": ["a", "b"]}'),
            ("choose", '{"options": ["a", "b"]}'),
            ("decide", '{"threshold": 0.7}'),
        ):
            q, *_ = Q._settings(verb, "How is it?", keywords)
            assert q.kind == verb
            assert Q._from_json(q._json()) == q

    def test_a_refused_setting_is_usage(self):
        with pytest.raises(vq.UsageError):
            Q._settings("decide", "Is it?", '{"batch": 0}')
        with pytest.raises(vq.UsageError):
            Q._settings("decide", "Is it?", "[")
        with pytest.raises(vq.UsageError):
            Q._settings("decide", "Is it?", '{"levels": ["a", "b"]}')


class TestEquality:
    def test_a_file_and_its_text_make_equal_questions(self, tmp_path):
        text = '{"score": "How good?", "levels": ["low", "high"], "model": "m"}'
        loaded, read = Q._load(written(tmp_path, "q.json", text)), Q._from_json(text)
        assert loaded == read and not loaded != read and loaded is not read

    @pytest.mark.parametrize("other", [
        '{"decide": "Is it blue?"}',
        '{"decide": "Is it red?", "threshold": 0.7}',
        '{"decide": "Is it red?", "threshold": "0.2:0.8"}',
        '{"decide": "Is it red?", "model": "other"}',
        '{"decide": "Is it red?", "true": "it is red"}',
        '{"choose": "Is it red?", "options": ["a", "b"]}',
    ])
    def test_any_field_that_differs_makes_them_unequal(self, other):
        assert Q._from_json(DECIDE) != Q._from_json(other)

    def test_the_source_text_takes_no_part(self):
        assert Q._from_json(DECIDE) == Q._from_json('  {"decide":"Is it red?"}  ')
        assert Q._from_json('{"decide": "x", "threshold": 0.5}') == Q._from_json(
            '{"decide": "x", "threshold": "0.50"}')

    def test_other_objects_compare_unequal_and_questions_do_not_order_or_hash(self):
        q = Q._from_json(DECIDE)
        assert (q == DECIDE) is False and (q != DECIDE) is True and (DECIDE == q) is False
        with pytest.raises(TypeError):
            q < q
        with pytest.raises(TypeError):
            hash(q)


class TestQuestionSet:
    SET = '{"version": 1, "questions": {"red": {"decide": "is it red?"}, "big": {"decide": "is it big?"}}}'

    def test_names_come_in_set_order_in_a_fresh_list(self, tmp_path):
        qs = vq._QuestionSet._from_json(self.SET)
        names = qs._names()
        assert names == ["red", "big"]
        names.append("x")
        assert qs._names() == ["red", "big"] and qs._names() is not qs._names()
        assert vq._QuestionSet._load(written(tmp_path, "set.json", self.SET))._names() == ["red", "big"]

    def test_refusals(self, tmp_path):
        with pytest.raises(vq.UsageError):
            vq._QuestionSet._from_json('{"version": 2, "questions": {}}')
        with pytest.raises(vq.LocalError, match="^the question set could not be read$"):
            vq._QuestionSet._load(tmp_path / "missing.json")
        with pytest.raises(TypeError):
            vq._QuestionSet()
