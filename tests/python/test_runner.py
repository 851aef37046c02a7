"""The call runner, the call thread and completion receipts: stopping a call
by token and by Ctrl-C, the receipt of an abandoned call, and the faults
Python cannot cause, reached through the test probe. A call whose thread a
test abandons runs on in the background, so the cases that look at the
process's threads or signals run in a fresh interpreter."""
import math
import textwrap
import threading

import pytest

import velquorin._velquorin as vq
from helpers import await_true, thread_names

pytestmark = pytest.mark.timeout(120)

DECIDE = '{"decide": "Is it red?"}'
TIMEOUT = "completion timeout is a finite number of seconds of 0 or more"
INTERRUPTED = "the call was interrupted; no new request starts, and sent requests end on their own"


def abandoned(probe, kind="ok"):
    """A probe call held inside its operation and abandoned through its
    token: gives (the Cancelled it raised, its receipt). The operation goes
    on once probe.release() is called."""
    token = probe.CancelToken()
    before = probe.started()
    canceller = threading.Thread(
        target=lambda: (await_true(lambda: probe.started() > before), token.cancel()))
    canceller.start()
    try:
        outcome, receipt, _ = probe.run(kind, token=token, hold=True)
    finally:
        canceller.join()
    assert type(outcome) is probe.Cancelled
    assert str(outcome) == "the call was cancelled"
    assert outcome.completion is not receipt  # a new receipt object, same state
    return outcome, receipt


class TestTokens:
    def test_a_token_cancelled_before_the_call_starts_nothing(self, run_python, fake_backend):
        out = run_python(textwrap.dedent(f"""
            import glob
            import velquorin._velquorin as vq
            e = vq._Engine(base_url={fake_backend.base!r}, cache=False)
            t = vq.CancelToken()
            t.cancel()
            try:
                e.ask("decide", vq.Question._from_json('{DECIDE}'), "a", None, t)
            except vq.Cancelled as c:
                assert str(c) == "the call was cancelled", str(c)
                for name in ("completion", "facts", "details"):
                    assert not hasattr(c, name), name
            names = [open(p).read().strip() for p in glob.glob("/proc/self/task/*/comm")]
            assert "velquorin-call" not in names, names
            print("ok")
        """))
        assert out.returncode == 0, out.stderr
        assert out.stdout == "ok\n"
        assert fake_backend.log()["requests"] == []

    def test_a_token_cancelled_during_the_call(self, home, fake_backend):
        fake_backend.script([{"delay_ms": 60000}])
        # The sent request ends on its own, at the engine's time-out.
        e = vq._Engine(base_url=fake_backend.base, cache=False, timeout=5)
        token = vq.CancelToken()
        seen = []

        def cancel_once_sent():
            await_true(lambda: fake_backend.log()["requests"])
            seen.append(thread_names())
            token.cancel()

        canceller = threading.Thread(target=cancel_once_sent)
        canceller.start()
        try:
            with pytest.raises(vq.Cancelled, match="^the call was cancelled$") as caught:
                e.ask("decide", vq.Question._from_json(DECIDE), "a", None, token)
        finally:
            canceller.join()
        assert "velquorin-call" in seen[0]
        receipt = caught.value.completion
        assert type(receipt) is vq.CompletionReceipt
        assert not receipt.done
        assert not hasattr(caught.value, "facts")
        completion = receipt.result(timeout=30)
        assert receipt.done
        assert completion.outcome == "failed"
        assert completion.kind == "cancelled"
        assert receipt.result(timeout=0).outcome == completion.outcome


class TestInterrupts:
    CALL = """
        import json, os, signal, threading, time, urllib.request
        import velquorin._velquorin as vq

        def sent():
            with urllib.request.urlopen("http://127.0.0.1:{control}/log", timeout=10) as r:
                return json.loads(r.read())["requests"]

        def signal_once_sent(signum):
            while not sent():
                time.sleep(0.005)
            os.kill(os.getpid(), signum)

        e = vq._Engine(base_url={base!r}, cache=False)
        question = vq.Question._from_json('{decide}')
    """

    def run(self, run_python, fake_backend, body):
        fake_backend.script([{"delay_ms": 60000}])
        code = textwrap.dedent(self.CALL).format(
            control=fake_backend.control_port, base=fake_backend.base, decide=DECIDE)
        return run_python(code + textwrap.dedent(body))

    def test_ctrl_c_cancels_the_call(self, run_python, fake_backend):
        out = self.run(run_python, fake_backend, f"""
            threading.Thread(target=signal_once_sent, args=(signal.SIGINT,), daemon=True).start()
            try:
                e.ask("decide", question, "a", None, None)
            except KeyboardInterrupt as c:
                assert type(c) is vq.Cancelled, type(c)
                assert str(c) == {INTERRUPTED!r}, str(c)
                assert type(c.completion) is vq.CompletionReceipt
                print("cancelled")
        """)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "cancelled\n"

    def test_another_exception_of_a_signal_handler_passes(self, run_python, fake_backend):
        out = self.run(run_python, fake_backend, """
            def handler(signum, frame):
                raise ValueError("from the handler")

            signal.signal(signal.SIGUSR1, handler)
            threading.Thread(target=signal_once_sent, args=(signal.SIGUSR1,), daemon=True).start()
            try:
                e.ask("decide", question, "a", None, None)
            except ValueError as v:
                assert str(v) == "from the handler"
                assert type(v.completion) is vq.CompletionReceipt
                print("value error")
        """)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "value error\n"

    def test_ctrl_c_during_result_stays_a_keyboard_interrupt(self, run_python, probe):
        out = run_python(textwrap.dedent("""
            import os, signal, threading, time
            import _velquorin_probe as probe

            token = probe.CancelToken()
            def cancel():
                while not probe.started():
                    time.sleep(0.005)
                token.cancel()
            threading.Thread(target=cancel).start()
            cancelled, receipt, _ = probe.run("ok", token=token, hold=True)
            assert type(cancelled) is probe.Cancelled
            threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
            try:
                receipt.result()
            except KeyboardInterrupt as k:
                assert type(k) is KeyboardInterrupt, type(k)
                print("interrupted", receipt.done)
            probe.release()
        """))
        assert out.returncode == 0, out.stderr
        assert out.stdout == "interrupted False\n"


class TestReceipts:
    @pytest.mark.parametrize("timeout", [True, False, "1", -1, -0.5, math.nan, math.inf, -math.inf,
                                         2.0 ** 64, 2 ** 64, 10 ** 400, object()])
    def test_refused_timeouts(self, probe, timeout):
        _, receipt = abandoned(probe)
        try:
            with pytest.raises(probe.UsageError, match=f"^{TIMEOUT}$"):
                receipt.result(timeout)
            with pytest.raises(probe.UsageError, match=f"^{TIMEOUT}$"):
                receipt.result(timeout=timeout)
        finally:
            probe.release()

    @pytest.mark.parametrize("timeout", [0, 0.0, -0.0, 0.25, 1])
    def test_accepted_timeouts_wait_at_most_that_long(self, probe, timeout):
        cancelled, receipt = abandoned(probe)
        try:
            assert not receipt.done
            with pytest.raises(TimeoutError, match="^the call has not completed$"):
                receipt.result(timeout)
        finally:
            probe.release()
        assert cancelled.completion.result(30).outcome == "succeeded"

    @pytest.mark.parametrize("timeout", [None, 1e12, threading.TIMEOUT_MAX, 2.0 ** 63])
    def test_long_timeouts_wait_for_the_record(self, probe, timeout):
        _, receipt = abandoned(probe)
        releaser = threading.Timer(0.1, probe.release)
        releaser.start()
        try:
            completion = receipt.result(timeout)
        finally:
            releaser.join()
        assert completion.outcome == "succeeded"

    def test_a_succeeded_record(self, probe):
        _, receipt = abandoned(probe)
        probe.release()
        completion = receipt.result()
        assert type(completion) is probe.Completion
        assert completion.outcome == "succeeded"
        assert completion.facts["requests_sent"] == 1
        assert completion.facts["model"] == "model-a"
        assert completion.details == ()
        assert (completion.kind, completion.message, completion.retryable) == (None, None, None)
        again = receipt.result(0)
        assert again is not completion and again.facts == completion.facts

    def test_a_failed_record_whose_error_has_no_facts(self, probe):
        _, receipt = abandoned(probe, "fail")
        probe.release()
        completion = receipt.result()
        assert completion.outcome == "failed"
        assert completion.facts is None and completion.details is None
        assert (completion.kind, completion.message, completion.retryable) == (
            "backend", "probe failure", False)

    def test_a_panicked_record(self, probe, capfd):
        _, receipt = abandoned(probe, "throw")
        probe.release()
        completion = receipt.result()
        assert completion.outcome == "panicked"
        assert [completion.facts, completion.details, completion.kind, completion.message,
                completion.retryable] == [None] * 5
        assert capfd.readouterr().err == ""

    def test_getters_in_order_and_read_only(self, probe):
        _, receipt = abandoned(probe)
        probe.release()
        completion = receipt.result()
        names = [n for n in type(completion).__dict__ if not n.startswith("__")]
        assert names == ["outcome", "facts", "details", "kind", "message", "retryable"]
        with pytest.raises(AttributeError):
            completion.outcome = "failed"
        with pytest.raises(TypeError):
            type(receipt)()


    def test_a_daemon_thread_waiting_on_a_receipt_at_exit(self, run_python):
        out = run_python(textwrap.dedent("""
            import threading, time
            import _velquorin_probe as probe

            token = probe.CancelToken()
            def cancel():
                while not probe.started():
                    time.sleep(0.005)
                token.cancel()
            threading.Thread(target=cancel).start()
            cancelled, receipt, _ = probe.run("ok", token=token, hold=True)
            waiting = threading.Thread(target=receipt.result, daemon=True)
            waiting.start()
            print("leaving")
        """))
        assert (out.returncode, out.stdout, out.stderr) == (0, "leaving\n", "")


class TestSeam:
    def test_an_operation_that_faults(self, probe, capfd):
        outcome, receipt, ran = probe.run("throw")
        assert type(outcome) is probe.DefectError
        assert str(outcome) == "defect: the call panicked"
        for name in ("completion", "facts", "details"):
            assert not hasattr(outcome, name)
        assert receipt.result(0).outcome == "panicked"
        assert capfd.readouterr().err == ""

    @pytest.mark.parametrize("kind", ["lost", "lost-byte"])
    def test_an_event_that_cannot_be_written(self, probe, kind):
        outcome, receipt, _ = probe.run(kind)
        assert type(outcome) is probe.DefectError
        assert str(outcome) == "defect: a question event could not be written"
        assert outcome.facts["requests_sent"] == 1
        assert not hasattr(outcome, "details") and not hasattr(outcome, "completion")
        completion = receipt.result(0)
        assert (completion.outcome, completion.kind, completion.message, completion.retryable) == (
            "failed", "defect", "a question event could not be written", False)
        assert completion.facts["requests_sent"] == 1 and completion.details is None

    @pytest.mark.parametrize("step, outcome", [(2, "panicked"), (3, "panicked"),
                                               (5, "succeeded"), (6, "succeeded")])
    def test_a_fault_while_recording_or_sending(self, probe, step, outcome):
        raised, receipt, _ = probe.run("ok", step=step)
        assert type(raised) is probe.DefectError
        assert str(raised) == "defect: the call ended with no result"
        # Never left without a record: a waiter without a time-out returns.
        assert receipt.result().outcome == outcome

    def test_a_thread_that_cannot_start(self, probe):
        outcome, receipt, ran = probe.run("ok", start=False)
        assert type(outcome) is probe.DefectError
        assert str(outcome) == "defect: a call thread could not start"
        assert receipt is None and not ran
        assert not hasattr(outcome, "completion")

    def test_a_deadline_the_python_side_never_makes(self, probe):
        tally = probe.Tally()
        before = tally.facts
        outcome, _, ran = probe.run("ok", deadline=4294967295001, tally=tally)
        assert type(outcome) is probe.UsageError
        assert str(outcome) == ("a deadline of 4294967295001 milliseconds is not -1, 0, or a "
                                "positive budget of at most 4294967295 seconds")
        assert not ran
        assert tally.facts == before

    @pytest.mark.parametrize("deadline", [-1, 0, 4294967295000])
    def test_deadlines_the_work_accepts(self, probe, deadline):
        outcome, _, _ = probe.run("ok", deadline=deadline)
        assert outcome.value == "done"

    def test_a_tally_near_its_limit(self, probe):
        tally = probe.Tally()
        probe.fill_tally(tally, 2 ** 64 - 1)
        outcome, receipt, ran = probe.run("ok", tally=tally)
        assert ran
        assert type(outcome) is probe.DefectError
        assert str(outcome) == "defect: tally request count overflowed"
        assert tally.facts["requests_sent"] == 2 ** 64 - 1
        assert receipt.result(0).outcome == "failed"

    def test_a_successful_run_fills_the_tally_and_the_details(self, probe):
        tally = probe.Tally()
        outcome, receipt, _ = probe.run("ok", tally=tally)
        assert outcome.value == "done"
        assert outcome.details == ()
        assert tally.facts["requests_sent"] == 1
        assert receipt.done and receipt.result(0).outcome == "succeeded"

    def test_a_failed_run_without_facts_leaves_the_tally(self, probe):
        tally = probe.Tally()
        before = tally.facts
        outcome, receipt, _ = probe.run("fail", tally=tally)
        assert type(outcome) is probe.BackendError
        assert not hasattr(outcome, "facts") and not hasattr(outcome, "details")
        assert tally.facts == before


class TestEvents:
    def test_a_success_gets_the_recorded_events_in_push_order(self, probe):
        call, _, _ = probe.run("events")
        assert [event["index"] for event in call.details] == [0, 1]

    def test_a_success_keeps_details_of_its_own(self, probe):
        call, _, _ = probe.run("own")
        assert [(event["index"], event["member"]) for event in call.details] == [(0, "own")]

    def test_an_error_with_facts_gets_the_events(self, probe):
        raised, receipt, _ = probe.run("fail-facts")
        assert type(raised) is probe.BackendError
        assert raised.facts["requests_sent"] == 1
        assert [event["index"] for event in raised.details] == [0]
        completion = receipt.result(0)
        assert completion.outcome == "failed" and len(completion.details) == 1

    def test_a_cancellation_seen_with_the_outcome_wins(self, probe):
        token = probe.CancelToken()
        raised, receipt, _ = probe.run("cancel", token=token)
        assert type(raised) is probe.Cancelled
        assert str(raised) == "the call was cancelled"
        assert not hasattr(raised, "facts")
        # The call was not undone: its receipt shows the success.
        assert raised.completion.result(30).outcome == "succeeded"


class TestConversionFailures:
    def test_an_interpreter_error_becomes_a_local_error(self, probe):
        def failing():
            raise ValueError("bad value")

        raised = probe.unconverted(failing)
        assert type(raised) is probe.LocalError
        assert str(raised) == "the completed result could not be rebuilt"
        assert type(raised.__cause__) is ValueError
        assert raised.kind == "local" and raised.retryable is False
        made = probe.unconverted(lambda: 1)
        assert raised.facts == made.facts
        assert raised.details == made.details and [e["index"] for e in raised.details] == [0]

    def test_a_module_error_keeps_its_class(self, probe):
        def refusing():
            raise probe.make_error(0, "refused", False)

        raised = probe.unconverted(refusing)
        assert type(raised) is probe.UsageError and str(raised) == "refused"
        assert raised.facts["requests_sent"] == 1

    def test_an_interrupt_stays_an_interrupt(self, probe):
        def interrupted():
            raise KeyboardInterrupt

        raised = probe.unconverted(interrupted)
        assert type(raised) is KeyboardInterrupt
        assert raised.facts["requests_sent"] == 1
        assert raised.details == probe.unconverted(lambda: 1).details
