"""zal-ndi-send and its decoder child: arguments, start, connections, end and stop."""

import errno
import fcntl
import json
import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

from conftest import FAKE, NEWLINE, PATH_VAR, WINDOWS, host_path, read_jsonl, wine_pids
import fakedata

POSIX = pytest.mark.skipif(WINDOWS, reason="POSIX only")


def wait_until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


def decoder_pid(log):
    """The running decoder's Unix process id."""
    path = pathlib.Path(log) / "pid"
    wait_until(lambda: path.exists() and path.read_text().strip())
    if not WINDOWS:
        return int(path.read_text())
    # The file holds a Windows process id: find its wine process by its log directory.
    env = {"ZAL_FAKE_LOG": host_path(log)}
    wait_until(lambda: len(wine_pids(FAKE.name, env=env)) == 1)
    return wine_pids(FAKE.name, env=env)[0]


def gone(pid):
    """True once pid has ended (a zombie counts: its parent may not reap it)."""
    try:
        os.kill(pid, 0)
    except OSError as e:
        return e.errno == errno.ESRCH
    try:
        stat = pathlib.Path("/proc/%d/stat" % pid).read_text()
    except OSError:
        return True
    return stat.rsplit(")", 1)[1].split()[0] == "Z"


def received_args(log):
    """The decoder's argv as text: its record keeps each byte of 0x80 and above apart."""
    return [a.encode("latin-1").decode() for a in json.loads((log / "args.json").read_text())]


def exit_times(runs, timeout):
    """Seconds from now until each run's process ends."""
    start = time.monotonic()
    times = [None] * len(runs)
    while None in times and time.monotonic() - start < timeout:
        for i, r in enumerate(runs):
            if times[i] is None and r.proc.poll() is not None:
                times[i] = time.monotonic() - start
        time.sleep(0.1)
    assert None not in times, times
    return times


def connect_error(code):
    return [{"event": "error", "code": "ffmpeg_connect",
             "message": "ffmpeg did not deliver the program (exit %d)" % code}]


# The long wait comes first so that it overlaps the rest under xdist.

def test_connect_wait_runs_while_the_decoder_does(run, fakelog):
    # Video connects at once and the decoder keeps running: the audio wait is served in full.
    r = run("--input", "fake:connect=video;hang=1")
    hanging = decoder_pid(fakelog)
    times = exit_times([r], timeout=90)
    assert times[0] > 20, times
    # The hanging decoder is killed by the program.
    assert r.finish() == 3 and r.events == connect_error(0)
    wait_until(lambda: gone(hanging), timeout=5)


def test_connect_waits_end_with_the_decoder(run, tmp_path):
    cases = [  # steering, options, the decoder's code in the line
        ("fake:connect=none;exit=5", [], 5),
        ("fake:connect=none;exit=5", ["--no-audio"], 5),
        # As ffmpeg without an audio track; frames small enough not to fill the socket.
        ("fake:connect=video;frames=2;exit=4", ["--width", "64", "--height", "32"], 4),
        # A stop kills the decoder, which ends the waits too.
        ("fake:connect=none;delay_ms=60000", [], 0),
        ("fake:connect=none;delay_ms=60000", ["--no-audio"], 0),
    ]
    runs = [run("--input", steer, *options,
                extra_env={"ZAL_FAKE_LOG": host_path(tmp_path / str(i))})
            for i, (steer, options, _) in enumerate(cases)]
    for i, (steer, _, _) in enumerate(cases):
        if "delay_ms" in steer:
            decoder_pid(tmp_path / str(i))  # the wait is on
            runs[i].close_stdin()
    times = exit_times(runs, timeout=90)
    assert max(times) < 15, times  # not the 30 s per output a decoder that runs gets
    for r, (_, _, code) in zip(runs, cases):
        assert r.finish() == 3 and r.events == connect_error(code)


@pytest.mark.parametrize("audio, width, height", [(True, 1920, 1080), (False, 64, 32)])
def test_decoder_arguments(run, fakelog, audio, width, height):
    source = 'fake:frames=1;hang=1;out=a "quoted" \\ value S\u00fcd-\u6771'
    options = ["--width", str(width), "--height", str(height)] + ([] if audio else ["--no-audio"])
    r = run("--input", source, *options)
    assert r.wait_event("started")[0]["audio"] is audio
    args = received_args(fakelog)
    ports = [int(m.group(1)) for a in args for m in [re.fullmatch(r"tcp://127\.0\.0\.1:(\d+)\?tcp_nodelay=1", a)]
             if m]
    assert len(ports) == (2 if audio else 1) and len(set(ports)) == len(ports)
    assert all(0 < p < 65536 for p in ports)
    assert args == fakedata.decoder_args(host_path(FAKE), source, width, height, *(ports + [None])[:2])
    assert len(args) == (41 if audio else 30)
    r.close_stdin()
    assert r.finish() == 0


@pytest.mark.parametrize("how", ["option", "env", "path",
                                 pytest.param("empty PATH element", marks=POSIX)])
def test_decoder_program_choice(run, tmp_path, fakelog, how):
    extra, cwd = {}, None
    if how == "option":
        (tmp_path / "D\u00e9codeur \u6771").mkdir()
        named = tmp_path / "D\u00e9codeur \u6771" / FAKE.name
        named.symlink_to(FAKE)
        options, program = ["--ffmpeg", host_path(named)], host_path(named)
        extra["FFMPEG_BIN"] = host_path(tmp_path / "missing")
    elif how == "env":
        options, program = [], host_path(FAKE)
    else:
        (tmp_path / "bin").mkdir()
        # Windows appends .exe to a name without an extension.
        (tmp_path / "bin" / ("ffmpeg.exe" if WINDOWS else "ffmpeg")).symlink_to(FAKE)
        options, program = [], "ffmpeg"
        extra = {"FFMPEG_BIN": None, PATH_VAR: host_path(tmp_path / "bin")}
        if how == "empty PATH element":  # the working directory, as execvp has it
            extra[PATH_VAR], cwd = "/nonexistent::/usr/bin", tmp_path / "bin"
    r = run("--input", "fake:frames=1;hang=1", *options, extra_env=extra, cwd=cwd)
    r.wait_event("started")
    assert received_args(fakelog)[0] == program
    r.close_stdin()
    assert r.finish() == 0


@pytest.mark.parametrize("case", [
    "empty env", "empty option", "missing", "quoted", "not executable", "directory",
    "not on PATH", "only in the working directory",
])
def test_decoder_cannot_start(run, tmp_path, fakelog, case):
    options, extra, cwd = [], {}, None
    missing = host_path(tmp_path / "missing" / "ffmpeg")
    # On Windows a name without an extension would be looked up with .exe added; and
    # without the execute bit, so that wine does not run it as a Unix script.
    plain = tmp_path / ("plain.exe" if WINDOWS else "plain")
    plain.write_text("#!/bin/sh\nexit 0\n")
    program = {"empty env": "", "empty option": "", "missing": missing,
               "quoted": host_path(tmp_path / 'a "b" \\c'), "not executable": host_path(plain),
               "directory": host_path(tmp_path), "not on PATH": "ffmpeg",
               "only in the working directory": "ffmpeg"}[case]
    if case == "empty env":
        extra["FFMPEG_BIN"] = ""
    elif case == "not on PATH":
        extra = {"FFMPEG_BIN": None, PATH_VAR: host_path(tmp_path)}
    elif case == "only in the working directory":  # never searched, on Windows neither
        (tmp_path / ("ffmpeg.exe" if WINDOWS else "ffmpeg")).symlink_to(FAKE)
        extra, cwd = {"FFMPEG_BIN": None, PATH_VAR: "/nonexistent"}, tmp_path
    else:
        options = ["--ffmpeg", program]
    r = run("--input", "fake:frames=1", *options, extra_env=extra, cwd=cwd)
    assert r.finish() == 3
    assert r.events == [{"event": "error", "code": "ffmpeg_spawn",
                         "message": "cannot start " + program}]
    assert not fakelog.exists()


@pytest.mark.parametrize("steer, code", [
    ("exit=0", 0), ("exit=3", 3), ("exit=255", 255),
    # Gone right after connecting: its connections are still taken.
    ("frames=0;exit=6", 6),
    # The fake has no signals on Windows: it exits with 3 instead.
    ("signal=15", 3 if WINDOWS else 143), ("signal=9", 3 if WINDOWS else 137),
])
def test_decoder_ends_by_itself(run, steer, code):
    r = run("--input", "fake:frames=5;" + steer, "--width", "64", "--height", "32")
    assert r.finish() == 1
    events = r.events
    assert events[0]["event"] == "started"
    assert events[-1] == {"event": "exit", "ffmpeg": code, "requested": False}


def test_decoder_log_is_masked_and_bounded(run):
    # A decoder that tells its input, password and token included, a thousand times over.
    secret = "Zq9-s3cr3t"
    told = "from 'rtsp://admin:%s@cam/live?token=%s':" % (secret, secret)
    r = run("--input", "fake:frames=5;err=%s%s;err_repeat=1000" % (told, " x" * 700),
            "--width", "64", "--height", "32", "--decoder-log")
    assert r.finish() == 1 and r.err == b""
    assert not [line for line in r.raw if secret[:3].encode() in line or len(line) > 1024]
    events = r.events
    assert events[-1] == {"event": "exit", "ffmpeg": 0, "requested": False}
    texts = [e["text"] for e in events if e["event"] == "decoder"]
    dropped = [e["lines"] for e in events if e["event"] == "decoder_dropped"]
    assert texts[0].startswith("from 'rtsp://admin:***@cam/live?token=***': x x")
    assert len(texts) + sum(dropped) == 1000
    first = next(i for i, e in enumerate(events) if e["event"] == "decoder_dropped")
    assert sum(e["event"] == "decoder" for e in events[:first]) <= 20


def test_decoder_end_outlived_by_its_connections(run, capture, fakelog):
    # A process the decoder leaves behind keeps both connections open (as wine may):
    # the frames it sent still go out, then the run ends without waiting for that process.
    r = run("--input", "fake:frames=5;orphan_ms=60000;exit=2", "--width", "64", "--height", "32")
    times = exit_times([r], timeout=90)
    assert times[0] < 20, times
    assert r.finish() == 1
    events = r.events
    assert events[0]["event"] == "started"
    assert events[-1] == {"event": "exit", "ffmpeg": 2, "requested": False}
    assert "left holder" in (fakelog / "events").read_text()
    calls = [c["call"] for c in read_jsonl(capture / "calls.jsonl")]
    assert calls.count("video") == calls.count("audio") == 5


@pytest.mark.parametrize("extra_fd", [False, pytest.param(True, marks=POSIX)])
def test_stop_by_closing_stdin(run, fakelog, monkeypatch, extra_fd):
    fds = []
    if extra_fd:
        read_end, write_end = os.pipe()
        fds = [read_end, write_end, fcntl.fcntl(read_end, fcntl.F_DUPFD, 200)]
        popen = subprocess.Popen
        monkeypatch.setattr(subprocess, "Popen", lambda *a, **k: popen(*a, pass_fds=fds, **k))
    try:
        r = run("--input", "fake:forever=1;fps=30;out=OUT-TEXT;err=ERR-TEXT",
                "--width", "64", "--height", "32")
        if extra_fd:
            assert os.path.exists("/proc/%d/fd/%d" % (r.proc.pid, fds[2]))
        r.wait_event("status")
    finally:
        for fd in fds:
            os.close(fd)
    pid = decoder_pid(fakelog)
    # Lines on stdin are not a stop.
    r.proc.stdin.write(b"q" + NEWLINE + b"exit" + NEWLINE + NEWLINE)
    r.proc.stdin.flush()
    r.wait_event("status", count=3)  # a stop would have ended the run after the 2nd
    assert r.proc.poll() is None
    r.close_stdin()
    assert r.finish() == 0
    events = r.events
    assert events[0]["event"] == "started" and events[-2]["event"] == "status"
    assert events[-1] == {"event": "exit", "ffmpeg": 0, "requested": True}
    assert not any(b"TEXT" in line for line in r.raw) and r.err == b""
    wait_until(lambda: gone(pid), timeout=5)
    if not WINDOWS:
        # None of ours: the null device, but for the pipe its timestamps come back on.
        record = json.loads((fakelog / "fds.json").read_text())
        assert record["fds"] == [0, 1, 2]
        assert [record["targets"][str(fd)][:6] for fd in (0, 1, 2)] == ["/dev/n", "pipe:[", "/dev/n"]


@POSIX
def test_parent_signal_settings_reach_neither_exit_code_nor_decoder(run, fakelog):
    """A daemon-like parent: SIGCHLD and others ignored, some blocked."""
    def daemon_like():
        for number in (signal.SIGCHLD, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGTERM})
    r = run("--input", "fake:frames=5;hold_ms=3000;exit=5", "--width", "64", "--height", "32",
            preexec_fn=daemon_like)
    status = pathlib.Path("/proc/%d/status" % decoder_pid(fakelog)).read_text()
    masks = {k: int(v, 16) for k, v in re.findall(r"^(SigBlk|SigIgn):\s*(\w+)$", status, re.M)}
    hostile = sum(1 << (n - 1) for n in (signal.SIGCHLD, signal.SIGINT, signal.SIGHUP,
                                         signal.SIGUSR1, signal.SIGTERM))
    assert masks["SigBlk"] & hostile == 0 and masks["SigIgn"] & hostile == 0, masks
    assert r.finish() == 1
    assert r.events[-1] == {"event": "exit", "ffmpeg": 5, "requested": False}


@POSIX
def test_decoder_dies_with_the_program(run, fakelog):
    # A hanging decoder writes nothing, so it cannot notice the lost peer by itself.
    r = run("--input", "fake:frames=1;hang=1", "--width", "64", "--height", "32")
    r.wait_event("started")
    pid = decoder_pid(fakelog)
    assert not gone(pid)
    r.proc.kill()
    r.proc.wait(10)
    wait_until(lambda: gone(pid), timeout=5)
