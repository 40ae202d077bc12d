"""--keep-alive: one sender for the whole run, the slate while the camera is away, the
camera's picture back with the next decoder's first frame; and --thumbnail, which shows
what goes out in either mode."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakedata  # noqa: E402
from conftest import NEWLINE, WINDOWS, host_path, read_jsonl  # noqa: E402

W, H, FPS = 64, 48, 30
EXIT_STOPPED = {"event": "exit", "ffmpeg": 0, "requested": True}
# A loose bound: the cadence itself is measured by the soak, not here.
LONGEST_PAUSE_S = 1.0


def start(run, source, *extra):
    args = ["--keep-alive", "--input", source, "--width", str(W), "--height", str(H),
            "--fps", str(FPS)]
    return run(*(args + list(extra)))


def pictures(events):
    """The picture lines in order: ('slate', cause) or ('camera',)."""
    return [(e["event"], e["cause"]) if e["event"] == "slate" else (e["event"],)
            for e in events if e["event"] in ("slate", "camera")]


def seen(*wanted):
    """A predicate: the picture lines hold `wanted` in this order (others may come between)."""
    def check(events):
        it = iter(pictures(events))
        return all(any(p == w for p in it) for w in wanted)
    return check


def stop(r, capture):
    """Closes standard input; checks the end of the run and one sender. Returns the calls."""
    r.close_stdin()
    assert r.finish() == 0
    assert r.err == b""
    ev = r.events
    assert ev[0]["event"] == "started" and ev[-1] == EXIT_STOPPED, ev
    assert r.raw[-1] == b'{"event":"exit","ffmpeg":0,"requested":true}' + NEWLINE
    calls = read_jsonl(capture / "calls.jsonl")
    assert [c["call"] for c in calls].count("send_create") == 1
    assert [c["call"] for c in calls].count("send_destroy") == 1
    assert calls[-1]["call"] == "send_destroy"
    video = [c["t_ns"] for c in calls if c["call"] == "video"]
    longest = max(b - a for a, b in zip(video, video[1:])) / 1e9
    assert longest < LONGEST_PAUSE_S, "a pause of %.2f s between video sends" % longest
    return calls


def frames_by_kind(capture):
    """Each captured frame as the fake decoder's frame number, or None for the slate."""
    size = fakedata.video_frame_size(W, H)
    known = {fakedata.video_frame(n, W, H): n for n in range(256)}
    data = (capture / "video.nv12").read_bytes()
    return [known.get(data[i:i + size]) for i in range(0, len(data), size)]


@pytest.mark.parametrize("steer", ["frames=15;fps=30", "frames=15;fps=30;hang=1"],
                         ids=["decoder-ends", "decoder-silent"])
def test_picture_switches_to_the_slate_and_back(run, capture, steer):
    # Ended: the slate at once and the decoder again at once. Silent: the slate after 1 s
    # without a frame, the decoder stopped after 5 s and started again.
    r = start(run, "fake:" + steer)
    events = r.wait_for(seen(("slate", "connecting"), ("camera",), ("slate", "no_frames"),
                             ("camera",)), timeout=30)
    statuses = [e for e in events if e["event"] == "status"]
    assert all(e["picture"] in ("camera", "slate") for e in statuses)
    calls = stop(r, capture)
    assert sum(c["call"] == "audio" for c in calls) > 0
    kinds = frames_by_kind(capture)
    # The slate first, then the first decoder's frames from 0, the slate, the next one's from 0.
    runs = [n for i, n in enumerate(kinds) if n is not None and (i == 0 or kinds[i - 1] is None)]
    assert kinds[0] is None and runs[:2] == [0, 0], runs
    # A frame missing for a while goes out again: count each once.
    camera = [n for i, n in enumerate(kinds) if n is not None and (i == 0 or kinds[i - 1] != n)]
    assert camera[:15] == list(range(15)), "the first decoder's frames, whole and in order"


def test_pictures_handed_over_in_pairs_are_not_padded(run, capture):
    # Two frames at once every two periods: no frame is missing, so none is repeated and a
    # receiver gets the camera's rate (a repeat in every gap made 30 fps into 45).
    r = start(run, "fake:frames=60;fps=30;batch=2")
    r.wait_for(seen(("camera",), ("slate", "no_frames")), timeout=30)
    stop(r, capture)
    kinds = frames_by_kind(capture)
    camera = [n for n in kinds if n is not None]
    first = camera[:camera.index(59) + 1]
    assert sorted(set(first)) == list(range(60)), first
    assert len(first) - 60 <= 6, "%d repeats of 60 frames" % (len(first) - 60)


def test_sound_handed_over_in_bursts_is_not_padded(run, capture):
    # 70 ms of sound at once every 70 ms: none of it is missing, so no silence goes in
    # between (silence in every pause sent 170 blocks a second and more).
    r = start(run, "fake:frames=90;blocks=300;fps=30;batch=7")
    r.wait_for(seen(("camera",), ("slate", "no_frames")), timeout=30)
    stop(r, capture)
    audio = (capture / "audio.f32").read_bytes()
    size = fakedata.AUDIO_BLOCK_BYTES
    sound = [any(audio[i + 4:i + size]) for i in range(0, len(audio), size)]
    first, last = sound.index(True), len(sound) - 1 - sound[::-1].index(True)
    camera = sound[first:last + 1]
    assert camera.count(True) >= 250, camera.count(True)
    # The first pause comes before its cadence is known, and a burst late under load is
    # filled: a few blocks, not one pause in two.
    assert camera.count(False) <= 30, "%d blocks of silence among the camera's" % camera.count(False)


def first_run(numbered):
    """(t, number or None) in order -> (t, number) of the first decoder's run, each number
    once: up to where the numbers start again."""
    out = []
    for t, n in numbered:
        if n is None or (out and n == out[-1][1]):
            continue
        if out and n < out[-1][1]:
            break
        out.append((t, n))
    return out


def test_audio_waits_for_pictures_handed_over_late(run, capture):
    # As without keep-alive: each picture comes 100 ms after its sound, and once the
    # decoder's delay is measured they leave together again.
    r = start(run, "fake:frames=240;blocks=800;fps=30;vlag_ms=100")
    r.wait_for(seen(("camera",), ("slate", "no_frames")), timeout=30)
    calls = stop(r, capture)
    video = first_run(zip([c["t_ns"] for c in calls if c["call"] == "video"], frames_by_kind(capture)))
    audio = (capture / "audio.f32").read_bytes()
    size = fakedata.AUDIO_BLOCK_BYTES
    numbers = [None if not any(audio[i:i + size]) else int(struct.unpack_from("<f", audio, i)[0]) // 960
               for i in range(0, len(audio), size)]
    sound = first_run(zip([c["t_ns"] for c in calls if c["call"] == "audio"], numbers))
    start_ns = video[0][0] + 4e9  # the delay is measured over seconds 1 to 2

    def late_ms(sent, period_ms):
        late = sorted(t / 1e6 - n * period_ms for t, n in sent if t > start_ns)
        return late[len(late) // 2]

    assert video[-1][1] == 239 and sound[-1][0] > start_ns
    audio_minus_video = late_ms(sound, 10) - late_ms(video, 1000 / FPS)
    assert -20 < audio_minus_video < 20, "%.1f ms, 100 would be none held back" % audio_minus_video


def test_a_fractional_rate_goes_out_as_given(run, capture):
    # Camera frames and slate alike: 30000/1001 is announced as such, not as 30000 frames a second.
    r = start(run, "fake:frames=5;fps=30", "--fps", "30000/1001")
    r.wait_for(seen(("slate", "connecting"), ("camera",), ("slate", "no_frames")), timeout=20)
    calls = stop(r, capture)
    rates = {(c["frame_rate_N"], c["frame_rate_D"]) for c in calls if c["call"] == "video"}
    assert rates == {(30000, 1001)}, rates


class Camera:
    """A camera's port on 127.0.0.1 that the test opens and closes: the fake decoder's
    rtsp:// input connects to it first, as ffmpeg reaches its server."""

    def __init__(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.server = None

    def open(self):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", self.port))
        self.server.listen(16)
        threading.Thread(target=self._serve, args=(self.server,), daemon=True).start()

    @staticmethod
    def _serve(server):
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            connection.close()

    def close(self):
        self.server.close()


def test_camera_away_comes_back_and_the_stop_comes_under_the_slate(run, capture):
    camera = Camera()
    r = start(run, "rtsp://127.0.0.1:%d/frames=20;fps=30" % camera.port)
    try:
        r.wait_for(seen(("slate", "unreachable")), timeout=20)
        camera.open()  # the probe sees the port open and the decoder starts at once
        r.wait_for(seen(("slate", "unreachable"), ("camera",)), timeout=20)
    finally:
        camera.close()
    # Its 20 frames over, the decoder ends and finds the camera gone again.
    r.wait_for(seen(("camera",), ("slate", "no_frames"), ("slate", "unreachable")), timeout=20)
    assert r.events[-1]["event"] in ("slate", "status") and pictures(r.events)[-1][0] == "slate"
    calls = stop(r, capture)
    audio = (capture / "audio.f32").read_bytes()
    block = fakedata.audio_planar(0)
    silent = sum(audio[i:i + len(block)] == bytes(len(block)) for i in range(0, len(audio), len(block)))
    assert silent > 0, "silence goes out under the slate"
    assert any(c["call"] == "audio" for c in calls)


def test_the_slate_gives_the_decoders_reason(run):
    # No camera at the port: the decoder says why, and the slate says it too.
    camera = Camera()
    r = start(run, "rtsp://admin:Zq9-s3cr3t@127.0.0.1:%d/frames=20" % camera.port, "--decoder-log")
    told = "camera not reachable (Connection refused)"
    # Under wine the fake's words for a refusal are Windows' own.
    words = told if not WINDOWS else "camera not reachable"
    r.wait_for(lambda ev: any(e["event"] == "slate" and e["message"].startswith(words) for e in ev),
               timeout=20)
    r.close_stdin()
    assert r.finish() == 0 and r.err == b"" and r.events[-1]["requested"] is True
    assert not [line for line in r.raw if b"Zq9" in line]
    assert any(e["event"] == "decoder" for e in r.events)


def test_a_stop_while_the_decoder_starts_ends_the_run(run):
    # Its standard error is read to the end: nothing started with it may keep that end
    # open (under wine, a console host started beside it did, and the stop never ended).
    # Several at once, twice: the stop then comes while others start too.
    for _ in range(2):
        runs = [start(run, "fake:forever=1;fps=30", "--decoder-log") for _ in range(6)]
        for r in runs:
            r.wait_event("started")
            r.close_stdin()
        for r in runs:
            assert r.finish(timeout=15) == 0 and r.events[-1] == EXIT_STOPPED


@pytest.mark.parametrize("extra, code, line", [
    (["--ffmpeg", "no-such-decoder-zal"], 3, b'{"event":"error","code":"ffmpeg_spawn",'
                                             b'"message":"cannot start no-such-decoder-zal"}'),
    (["--slate", "no-such-image.png"], 64, None),
], ids=["decoder-missing", "slate-unreadable"])
def test_keep_alive_failures_keep_their_exit_codes(run, tmp_path, extra, code, line):
    r = start(run, "fake:frames=1", *extra)
    assert r.finish() == code
    assert r.raw == ([line + NEWLINE] if line else [])
    if code == 64:
        assert b"no-such-image.png" in r.err


def jpeg_size(data):
    """(width, height) from a baseline JPEG's SOF0 header; the file must be whole."""
    assert data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9", "SOI ... EOI"
    at = 2
    while data[at + 1] != 0xC0:
        at += 2 + int.from_bytes(data[at + 2:at + 4], "big")
    return int.from_bytes(data[at + 7:at + 9], "big"), int.from_bytes(data[at + 5:at + 7], "big")


def wait_for_file(path, differs_from=None, timeout=20):
    deadline = time.monotonic() + timeout
    while not path.exists() or path.read_bytes() == differs_from:
        assert time.monotonic() < deadline, "no new picture at %s" % path
        time.sleep(0.1)
    return path.read_bytes()


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg decodes the picture")
@pytest.mark.parametrize("keep_alive", [False, True], ids=["default", "keep-alive"])
def test_thumbnail_is_a_small_jpeg_of_what_goes_out(run, tmp_path, keep_alive):
    # 480 x 270 gives 320 x 180. The default mode sends the camera's frames; keep-alive
    # with nothing at the camera's port sends the slate, a dark blue-grey card.
    path = tmp_path / "picture.jpg"
    size = ["--width", "480", "--height", "270", "--thumbnail", host_path(path)]
    if keep_alive:
        r = run("--keep-alive", "--input", "rtsp://127.0.0.1:%d/x" % Camera().port, *size)
    else:
        r = run("--input", "fake:forever=1;fps=30", *size)
    first = wait_for_file(path)
    assert jpeg_size(first) == (320, 180)
    # A new one every 2 s: the fake's frames and the slate's time away both change.
    assert jpeg_size(wait_for_file(path, differs_from=first, timeout=10)) == (320, 180)
    rgb = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    assert len(rgb) == 320 * 180 * 3
    if keep_alive:
        pixels = sorted(rgb[i:i + 3] for i in range(0, len(rgb), 3))
        median = pixels[len(pixels) // 2]
        assert all(abs(a - b) <= 6 for a, b in zip(median, (0x1A, 0x24, 0x33))), median
    r.close_stdin()
    assert r.finish() == 0
    # Nothing goes out any more: no picture, and no temporary file left beside it.
    assert list(tmp_path.glob("picture*")) == []
