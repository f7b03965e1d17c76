"""How the `visionengin` command fails: one line and exit 1 for bad inputs (with
nothing written), exit 2 for bad usage, a stream that does not open, a closed
pipe; no password in any output."""
import os
import pathlib
import signal
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from children import default_sigint  # noqa: E402
from rtsp_server import RtspServer, free_port, require_rtsp  # noqa: E402

pytestmark = pytest.mark.slow  # starts servers or processes

DATA = pathlib.Path(__file__).parents[1] / "data"
SCRIPT = pathlib.Path(sys.executable).parent / "visionengin"


@pytest.fixture
def media(tmp_path):
    """Files that are not what they claim: tmp_path/in/<name>."""
    folder = tmp_path / "in"
    (folder / "folder").mkdir(parents=True)
    (folder / "empty.jpg").write_bytes(b"")
    (folder / "text.jpg").write_text("not a picture\n")
    (folder / "cut.mp4").write_bytes((DATA / "walking.mp4").read_bytes()[:3000])
    (folder / "cut.jpg").write_bytes((DATA / "astronaut.jpg").read_bytes()[:20000])
    (folder / "locked.jpg").write_bytes((DATA / "astronaut.jpg").read_bytes())
    (folder / "locked.jpg").chmod(0)
    (folder / "file").write_text("x")
    cv2.imwrite(str(folder / "grey.png"), np.full((64, 64, 3), 128, np.uint8))
    return folder


def run(tmp_path, *args, timeout=60):
    return subprocess.run([str(SCRIPT), "--workdir", str(tmp_path / "run"),
                           "--cache", str(tmp_path / "cache"), *args],
                          cwd=tmp_path / "in", capture_output=True, text=True, timeout=timeout)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("args, message", [
    (["pic", "empty.jpg"], "the picture {in}/empty.jpg is empty"),
    (["pic", "text.jpg"], "{in}/text.jpg is not a picture OpenCV can read"),
    (["pic", str(DATA / "walking.mp4")], "{data}/walking.mp4 is not a picture OpenCV can read"),
    (["pic", "folder"], "{in}/folder is a folder, not a picture"),
    (["pic", "missing.jpg"], "no such picture: {in}/missing.jpg"),
    (["pic", "locked.jpg"], "cannot read the picture {in}/locked.jpg: Permission denied"),
    (["video", "cut.mp4"], "{in}/cut.mp4 is not a video OpenCV can read"),
    (["video", "text.jpg"], "{in}/text.jpg is not a video OpenCV can read"),
    (["video", "folder"], "{in}/folder is a folder, not a video"),
    (["pic", str(DATA / "astronaut.jpg"), "--workdir", "file"], "--workdir file is not a folder"),
    (["register", "grey.png", "--name", "x"], "cannot register {in}/grey.png as 'x': no face found"),
    (["register", str(DATA / "astronaut.jpg"), "--cache", "file"], "--cache {in}/file is not a folder"),
])
def test_bad_input_is_one_line_and_writes_nothing(tmp_path, media, args, message):
    if "locked.jpg" in args and os.geteuid() == 0:
        pytest.skip("root reads any file")
    done = run(tmp_path, *args)
    assert (done.returncode, done.stderr) == (1, "visionengin: error: {}\n".format(
        message.format(**{"in": media, "data": DATA}))), done.stderr
    assert done.stdout == ""
    if "register" not in args:  # a face component's refusal comes from a built engine
        assert not (tmp_path / "run").exists() and not (tmp_path / "cache").exists()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("args, message", [
    (["--bev", "", "behaviours"], "--bev '' selects no behaviour"),
    (["--bev", ",", "behaviours"], "--bev ',' selects no behaviour"),
    (["--bev", "5000001,,5000002", "behaviours"], "--bev '5000001,,5000002' has an empty entry"),
    (["--bev", "5000001,5000001", "behaviours"], "behaviour 5000001 given twice in --bev"),
    (["pic", "grey.png", "--bev", "123"], "unknown behaviour '123' in --bev (known: 5000001 to 5000011)"),
    (["register", "grey.png", "--name", ""], "argument --name: must not be empty"),
    (["register", "grey.png", "--name", "a/b"], "argument --name: 'a/b' is not a face name: use letters, "
                                                "digits, '_', '-' and '.' (not first), at most 60 characters"),
    (["register", "grey.png", "--name", ".."], "argument --name: '..' is not a face name"),
    (["behaviours", "--threshold", "1.5"], "argument --threshold: must be from 0.0 to 1.0, got 1.5"),
    (["behaviours", "--alarm-interval", "-1"], "argument --alarm-interval: must be 0.0 or more, got -1"),
    (["video", "grey.png", "-t", "0"], "argument -t: must be 1 or more, got 0"),
    (["stream", "grey.png", "--mode", "2"], "invalid choice: 2"),
])
def test_bad_usage_is_exit_2(tmp_path, media, args, message):
    done = run(tmp_path, *args)
    assert done.returncode == 2
    assert message in done.stderr.splitlines()[-1]
    assert not (tmp_path / "run").exists()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("where, message", [
    ("refused", "cannot open the stream rtsp://***@127.0.0.1:{port}/cam?password=***: connection refused by "
                "127.0.0.1:{port}"),
    ("unknown path", "cannot open the stream rtsp://***@127.0.0.1:{port}/nope: the server answered "
                     "404 Not Found"),
    ("no such file", "cannot open the stream foo: no such file or device (nor an address such as "
                     "rtsp://host/path)"),
    ("no camera", "cannot open the stream 99: no camera with index 99"),
])
def test_a_stream_that_does_not_open_is_an_error(tmp_path, media, where, message):
    if where == "unknown path":
        require_rtsp()
        server = RtspServer(width=160, height=120)
        server.start()
        port, addr = server.port, "rtsp://user:secret@127.0.0.1:{}/nope".format(server.port)
    else:
        server, port = None, free_port()
        addr = {"refused": "rtsp://user:se cret@127.0.0.1:{}/cam?password=secret".format(port),
                "no such file": "foo", "no camera": "99"}[where]
    try:
        done = run(tmp_path, "stream", addr)
    finally:
        if server is not None:
            server.stop()
    assert (done.returncode, done.stdout) == (1, "")
    message = message.format(port=port)
    opening = "visionengin: opening {}: up to 10 s\n".format(message.split(" ")[4][:-1])
    assert done.stderr == ("://" in addr) * opening + "visionengin: error: {}\n".format(message)
    assert not (tmp_path / "run").exists()


@pytest.mark.timeout(120)
def test_outages_feed_the_status_and_keep_trying_waits_for_the_camera(tmp_path, media):
    """--keep-trying on a camera that is not there yet; it comes, goes, comes back,
    freezes, and Ctrl-C ends the command at once."""
    require_rtsp()
    server = RtspServer(width=160, height=120, port=free_port())
    addr = server.url.replace("rtsp://", "rtsp://user:secret@")
    err = tmp_path / "err"
    with open(tmp_path / "out", "w+") as out, open(err, "w+") as errors:
        process = subprocess.Popen(
            [str(SCRIPT), "stream", addr, "--keep-trying", "--bev", "5000001",
             "--workdir", str(tmp_path / "run"), "--cache", str(tmp_path / "cache")],
            stdout=out, stderr=errors, preexec_fn=default_sigint)

        def until(text, timeout=40):
            deadline = time.monotonic() + timeout
            while text not in err.read_text():
                assert process.poll() is None and time.monotonic() < deadline, err.read_text()
                time.sleep(0.2)

        try:
            until("retrying until stopped (--keep-trying)")
            server.start()
            until("streaming")
            server.kill()
            until("reconnecting")
            server.restart()
            time.sleep(3)
            server.proc.send_signal(signal.SIGSTOP)  # frozen: socket open, no data
            time.sleep(1)
            process.send_signal(signal.SIGINT)
            started = time.monotonic()
            assert process.wait(timeout=15) == 130
            assert time.monotonic() - started < 3  # not held by the read in progress (5 s)
        finally:
            process.kill()
            process.wait()
            if server.running:
                server.proc.send_signal(signal.SIGCONT)
            server.stop()
    stdout, stderr = (tmp_path / "out").read_text(), err.read_text()
    assert stdout.startswith(tuple("0123456789")) and "restart" not in stdout and "wait..." not in stdout
    assert "rtsp restart..." not in stderr  # shown only with --verbose
    assert "secret" not in stdout + stderr and "rtsp://***@127.0.0.1" in stderr
    assert stderr.splitlines()[-1] == "visionengin: interrupted"


@pytest.mark.timeout(60)
def test_a_closed_pipe_ends_quietly(tmp_path, media):
    reader, writer = os.pipe()
    os.close(reader)
    try:
        done = subprocess.run([str(SCRIPT), "behaviours"], stdout=writer, stderr=subprocess.PIPE,
                              text=True, timeout=60)
    finally:
        os.close(writer)
    assert (done.returncode, done.stderr) == (141, "")


@pytest.mark.timeout(60)
def test_closed_standard_streams(tmp_path, media):
    """`>&-`: no results told to no one; `2>&-`: the run goes on, its lines dropped."""
    no_out = subprocess.run([str(SCRIPT), "behaviours"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, timeout=60, preexec_fn=lambda: os.close(1))
    assert (no_out.returncode, no_out.stderr) == (1, "visionengin: error: standard output is closed; "
                                                     "send it to /dev/null to drop the results\n")
    no_err = subprocess.run([str(SCRIPT), "--workdir", str(tmp_path / "run"), "--cache", str(tmp_path / "cache"),
                             "pic", "cut.jpg"], cwd=tmp_path / "in", stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, timeout=60, preexec_fn=lambda: os.close(2))
    assert no_err.returncode == 0 and no_err.stdout.startswith("1 alarm picture written to ")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("command", ["pic", "register"])
def test_a_truncated_picture_is_one_warning(tmp_path, media, command):
    """libjpeg writes its warning itself, at the check and again at the engine's read."""
    done = run(tmp_path, command, "cut.jpg")
    assert done.returncode == 0, done.stderr
    assert done.stderr == "visionengin: warning: {}/cut.jpg: Premature end of JPEG file\n".format(media)


@pytest.mark.timeout(60)
def test_native_log_lines_only_with_debug(tmp_path, media):
    quiet, loud = run(tmp_path, "video", "cut.mp4"), run(tmp_path, "video", "cut.mp4", "--debug")
    assert quiet.stderr.count("\n") == 1
    assert "moov atom not found" in loud.stderr and "Traceback" in loud.stderr
