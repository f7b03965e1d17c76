"""Safe by default: only pictures under the root are served (traversal,
symlinks leading out and unknown paths get 404 and a log line), without a
token only requests addressed to a loopback name and the server's port are
answered, a token guards every request when one is set or the address is not
loopback (taken from a file or the environment, or made once and kept), log
lines of refused requests carry no control characters, and the command itself
starts, refuses what it cannot serve and stops on a signal."""
import http.client
import os
import re
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pytest
from children import default_sigint

from visionengin_cli.web.command import token_for

from .conftest import Client

SCRIPT = Path(sys.executable).parent / "visionengin"
SECRET = b"outside the results root"
pytestmark = [pytest.mark.slow, pytest.mark.timeout(60)]


@pytest.fixture
def outside(root, tmp_path):
    """A picture and a folder outside the root, each reached by a symlink."""
    (tmp_path / "away").mkdir()
    for target in (tmp_path / "outside.jpg", tmp_path / "away" / "x.jpg"):
        target.write_bytes(SECRET)
    os.symlink(tmp_path / "outside.jpg", root.path / "gate" / "rtsp_result" / "leak.jpg")
    os.symlink(tmp_path / "away", root.path / "gate" / "away")
    os.symlink("motion-1.jpg", root.path / "gate" / "rtsp_result" / "latest.jpg")


@pytest.mark.parametrize("path, reason", [
    ("pictures/../outside.jpg", "not a plain path"),
    ("pictures/gate/%2e%2e/%2e%2e/outside.jpg", "not a plain path"),
    ("pictures/%2Foutside.jpg", "not a plain path"),
    ("pictures/gate/rtsp_result/leak.jpg", "leads out"),
    ("pictures/gate/away/x.jpg", "leads out"),
    ("pictures/gate/status.json", "not a picture"),
    ("pictures/gate/rtsp_result/motion-99.jpg", "no such picture"),
    ("static/%2e%2e/app.py", "unknown path"),
    ("admin", "unknown path"),
])
def test_refused_paths(root, outside, client, caplog, path, reason):
    status, _, body = client.get(path)
    assert status == 404 and SECRET not in body and b"import" not in body
    assert any("refused" in r.getMessage() and reason in r.getMessage() for r in caplog.records)


def test_symlink_within_root_is_served(root, outside, client):
    status, headers, body = client.get("pictures/gate/rtsp_result/latest.jpg")
    assert status == 200 and headers["Content-Type"] == "image/jpeg"
    assert body == (root.path / "gate" / "rtsp_result" / "motion-1.jpg").read_bytes()


def test_token_on_every_request(root, serve, caplog):
    client = serve(root.path, token="tok-9")
    paths = ("", "fragments/tiles", "api/status", "api/events", "metrics", "static/page.js",
             "pictures/gate/rtsp_result/motion-1.jpg")
    for path in paths:
        sep = "&" if "?" in path else "?"
        assert client.get(path)[0] == 401
        assert client.get(path + sep + "token=tok-90")[0] == 401
        assert client.get(path, {"Authorization": "Bearer tok-"})[0] == 401
        assert client.get(path + sep + "token=tok-9")[0] == 200
        assert client.get(path, {"Authorization": "Bearer tok-9"})[0] == 200
    status, headers, _ = client.get("metrics")
    assert status == 401 and headers["WWW-Authenticate"] == "Bearer"
    assert not any("tok-9" in r.getMessage() for r in caplog.records)


def request(client, path, host, headers=()):
    """(status, body) of a GET carrying this Host header (bytes: sent as they are)."""
    address = client.url.split("/")[2].rsplit(":", 1)
    connection = http.client.HTTPConnection(address[0], int(address[1]), timeout=10)
    try:
        connection.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
        if host is not None:
            connection.putheader("Host", host)
        for name, value in headers:
            connection.putheader(name, value)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def test_only_loopback_names_of_this_port_without_token(root, client, serve, caplog):
    """A page that rebinds its own name to 127.0.0.1 sends its name as Host."""
    port = client.url.rstrip("/").rsplit(":", 1)[1]
    paths = ("/api/status", "/pictures/gate/rtsp_result/motion-1.jpg", "/metrics")
    for host in ("127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port, "[::1]:" + port):
        assert [request(client, path, host)[0] for path in paths] == [200] * 3, host
    for host in ("attacker.example:" + port, "127.0.0.1:1" + port, "127.0.0.1", "localhost",
                 "127.0.0.2:" + port, "localhost.:" + port, "[::1]", "", "127.0.0.1:" + port + "@x",
                 b"x\x9b31m.example:" + port.encode()):
        for path in paths:
            caplog.clear()
            status, body = request(client, path, host)
            assert status == 421 and b"gate" not in body, (host, path)
            refused = [r.getMessage() for r in caplog.records if "refused" in r.getMessage()]
            assert len(refused) == 1 and "Host" in refused[0], (host, refused)
    assert "\\x9b31m" in refused[0]
    with_token = serve(root.path, token="tok-1234567890abcdef")
    assert request(with_token, "/api/status", "attacker.example:80",
                   [("Authorization", "Bearer tok-1234567890abcdef")])[0] == 200


def test_refused_lines_escape_control_characters(root, serve, client, caplog):
    guarded = serve(root.path, token="tok-1234567890abcdef")
    port = client.url.rstrip("/").rsplit(":", 1)[1]
    for target, path, host in ((client, "/%1b[2J%07admin", None), (guarded, "/%1b]0;x%07", None),
                               (client, "/pictures/%1b[31m%0a.jpg", None),
                               (client, "/api/status", b"\x9b2J\x85:" + port.encode())):
        caplog.clear()
        host = host or target.url.split("/")[2]
        assert request(target, path, host)[0] in (401, 404, 421)
        lines = [r.getMessage() for r in caplog.records if "refused" in r.getMessage()]
        assert len(lines) == 1, lines
        assert not re.search("[\x00-\x1f\x7f-\x9f]", lines[0]) and re.search(r"\\x(1b|9b)", lines[0])


@pytest.fixture
def state(tmp_path, monkeypatch):
    """Where a made token is kept: $XDG_STATE_HOME/visionengin (not the user's own)."""
    monkeypatch.delenv("STATE_DIRECTORY", raising=False)
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    return tmp_path / "state" / "visionengin"


@pytest.mark.parametrize("host", ["0.0.0.0", "192.0.2.1", "::"])
def test_other_addresses_get_a_token_kept_for_restarts(host, state, capsys):
    token = token_for(host, 8080, None)
    printed = capsys.readouterr()
    kept = state / "web-token"
    assert len(token) >= 30 and kept.read_text().strip() == token
    assert stat.S_IMODE(kept.stat().st_mode) == 0o600 and stat.S_IMODE(state.stat().st_mode) == 0o700
    assert token not in printed.out + printed.err and str(kept) in printed.err
    assert token_for(host, 9090, None) == token  # a restart: the same token
    printed = capsys.readouterr()
    assert token not in printed.out + printed.err and str(kept) in printed.err
    assert token_for(host, 8080, "mine-0123456789abcdef") == "mine-0123456789abcdef"
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("host", ["127.0.0.1", "::1", "localhost"])
def test_loopback_needs_no_token(host, state, capsys):
    assert token_for(host, 8080, None) is None and capsys.readouterr() == ("", "")
    assert not state.exists()


def test_token_from_file_or_environment(root, tmp_path):
    """Never on the command line, where `ps` shows it to every local user."""
    token = "f1le-t0ken-0123456789"
    (tmp_path / "token").write_text(token + "\n")
    for options, env in ((["--token-file", str(tmp_path / "token")], {}),
                         ([], {"VISIONENGIN_TOKEN": token})):
        with subprocess.Popen([str(SCRIPT), "serve", str(root.path), "--listen", "127.0.0.1:0"] + options,
                              stderr=subprocess.PIPE, text=True, env=dict(os.environ, **env),
                              preexec_fn=default_sigint) as proc:
            try:
                url = re.search(r" at (http://127\.0\.0\.1:\d+/) ", proc.stderr.readline()).group(1)
                assert Client(url).get("api/status")[0] == 401
                assert Client(url).get("api/status", {"Authorization": "Bearer " + token})[0] == 200
            finally:
                proc.send_signal(signal.SIGINT)
                assert proc.wait(30) == 130


@pytest.mark.parametrize("command, options, env", [
    ("serve", ["--token", "x7q"], {}),
    ("serve", [], {"VISIONENGIN_TOKEN": "has a space in it, 0123456789"}),
    ("serve", ["--token-file", "missing"], {}),
    ("cameras", ["--token-file", "token"], {}),
])
def test_weak_or_missing_tokens_are_refused(root, tmp_path, command, options, env):
    (tmp_path / "token").write_text("0123456789\n")
    (tmp_path / "cameras.toml").write_text('results = "%s"\n[cameras.gate]\naddress = "rtsp://127.0.0.1:9/x"\n'
                                           % root.path)
    target = str(root.path) if command == "serve" else "cameras.toml"
    refused = subprocess.run([str(SCRIPT), command, target, "--listen", "127.0.0.1:0"] + options,
                             capture_output=True, text=True, timeout=60, cwd=str(tmp_path),
                             env=dict(os.environ, **env))
    assert refused.returncode == 2 and refused.stderr.count("\n") == 1, refused.stderr
    assert refused.stderr.startswith("visionengin: error: ") and "token" in refused.stderr
    assert "x7q" not in refused.stderr and "0123456789" not in refused.stderr


def test_command(root, client):
    """`visionengin serve` answers, refuses a port in use, stops on Ctrl-C."""
    busy = client.url.rstrip("/").rsplit(":", 1)[1]
    refused = subprocess.run([str(SCRIPT), "serve", str(root.path), "--listen", "127.0.0.1:" + busy],
                             capture_output=True, text=True, timeout=30)
    assert refused.returncode == 1
    assert re.fullmatch(r"visionengin: error: cannot listen on 127\.0\.0\.1:\d+: .*\n", refused.stderr)
    missing = subprocess.run([str(SCRIPT), "serve", str(root.path / "nope")],
                             capture_output=True, text=True, timeout=30)
    assert (missing.returncode, missing.stderr.count("\n")) == (1, 1)

    with subprocess.Popen([str(SCRIPT), "serve", str(root.path), "--listen", "127.0.0.1:0"],
                          stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint) as proc:
        try:
            url = re.search(r" at (http://127\.0\.0\.1:\d+/) ", proc.stderr.readline()).group(1)
            cameras = Client(url).json("api/status")["cameras"]
            assert [c["camera"] for c in cameras] == ["gate", "yard"]
        finally:
            proc.send_signal(signal.SIGINT)
            assert proc.wait(30) == 130
        assert proc.stderr.read().splitlines()[-1] == "visionengin: interrupted"
