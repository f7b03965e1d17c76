"""Credentials in camera addresses are masked wherever the command shows them:
the whole user information, whatever it holds, and secret parameters."""
import logging

import pytest

from visionengin_cli.secrets import mask_address, mask_text


@pytest.mark.parametrize("addr, shown", [
    ("rtsp://user:pass@192.0.2.10/stream1", "rtsp://***@192.0.2.10/stream1"),
    ("rtsp://user:p@ss/w:rd@192.0.2.10:554/x", "rtsp://***@192.0.2.10:554/x"),
    ("rtsp://admin:s3 cret@host/live", "rtsp://***@host/live"),
    ("rtsp://ad min:s3 c@r t@host/live", "rtsp://***@host/live"),
    ("http://:pw@h/x", "http://***@h/x"),
    ("rtsp://TOKEN@192.0.2.10/x", "rtsp://***@192.0.2.10/x"),
    ("rtsp://192.0.2.10:554/x?channel=1&subtype=0", "rtsp://192.0.2.10:554/x?channel=1&subtype=0"),
    ("rtsp://host/live?user=admin&password=s3cret", "rtsp://host/live?user=***&password=***"),
    ("rtsp://h/l?PWD=a&Passwd=b&pass=c&Token=d&key=e&AUTH=f&secret=g&api_key=h&channel=2",
     "rtsp://h/l?PWD=***&Passwd=***&pass=***&Token=***&key=***&AUTH=***&secret=***&api_key=***&channel=2"),
    ("rtsp://h/live;user=admin;password=s3cret;a=1", "rtsp://h/live;user=***;password=***;a=1"),
    ("rtsp://h/l?a=1;%70assword=x y#f", "rtsp://h/l?a=1;%70assword=***#f"),
    ("rtsp://h/l?token=ab@cd&x=1", "rtsp://***@***&x=1"),
    ("/dev/video0", "/dev/video0"),
    ("0", "0"),
])
def test_mask_address(addr, shown):
    assert mask_address(addr) == shown
    assert mask_address(shown) == shown


@pytest.mark.parametrize("text, shown", [
    ("cannot open rtsp://a:one@h1/x (refused); then rtsp://b:two@h2/y",
     "cannot open rtsp://***@h1/x (refused); then rtsp://***@h2/y"),
    ("cannot open the stream rtsp://admin:s3 cret@host/live: connection refused",
     "cannot open the stream rtsp://***@host/live: connection refused"),
    ("camera rtsp://h/l?user=u&Password=s3cret: no answer", "camera rtsp://h/l?user=***&Password=***: no answer"),
    ("'rtsp://u:a://b@h/x' and (http://u:p w@h2)", "'rtsp://***@h/x' and (http://***@h2)"),
])
def test_mask_text_masks_every_address(text, shown):
    assert mask_text(text) == shown
    assert mask_text(shown) == shown


def test_log_lines_are_masked_by_the_handler(caplog):
    from visionengin_cli.secrets import MaskingFilter

    caplog.handler.addFilter(MaskingFilter())
    logging.getLogger("visionengin.test").warning("cannot open %s: %s", "rtsp://admin:s3 cret@h/x?token=t", "refused")
    assert caplog.messages == ["cannot open rtsp://***@h/x?token=***: refused"]
