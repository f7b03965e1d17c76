"""Passwords in camera addresses are masked wherever the command shows them."""
import pytest

from visionengin_cli.secrets import mask_address, mask_text


@pytest.mark.parametrize("addr, shown", [
    ("rtsp://user:pass@192.0.2.10/stream1", "rtsp://user:***@192.0.2.10/stream1"),
    ("rtsp://user:p@ss/w:rd@192.0.2.10:554/x", "rtsp://user:***@192.0.2.10:554/x"),
    ("http://:pw@h/x", "http://:***@h/x"),
    ("rtsp://user@192.0.2.10/x", "rtsp://user@192.0.2.10/x"),
    ("rtsp://192.0.2.10:554/x", "rtsp://192.0.2.10:554/x"),
    ("/dev/video0", "/dev/video0"),
])
def test_mask_address(addr, shown):
    assert mask_address(addr) == shown


def test_mask_text_masks_every_address():
    text = "cannot open rtsp://a:one@h1/x (refused); then rtsp://b:two@h2/y"
    assert mask_text(text) == "cannot open rtsp://a:***@h1/x (refused); then rtsp://b:***@h2/y"
