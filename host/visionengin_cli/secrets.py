"""Camera addresses carry credentials ("rtsp://user:pass@host/..."): everything
that shows an address or a message that may quote one masks the password first.

Masking errs on the side of hiding: a password may hold "@" or "/" unencoded,
so the mask runs to the last "@" of the address."""
from __future__ import annotations

import re

MASK = "***"

# scheme://user:password@  ->  scheme://user:***@   (password: up to the last "@"
# before the next white space, so an unencoded "@" or "/" in it stays hidden)
_USERINFO = re.compile(r"([A-Za-z][A-Za-z0-9+.\-]*://[^\s:/@]*):\S*@")


def mask_address(addr: str) -> str:
    """``addr`` with the password of its userinfo replaced by ``***``; an
    address without a password comes back unchanged."""
    return mask_text(addr)


def mask_text(text: str) -> str:
    """Every address in ``text`` (an error message, a log line) masked."""
    return _USERINFO.sub(r"\1:" + MASK + "@", text)
