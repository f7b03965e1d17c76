"""`make bench` rows for the status page (`visionengin serve`): the page, its
refresh fragments and /metrics over a results root of 10,000 events and 5,000
pictures, served on 127.0.0.1 as the command serves it. The bar: under 100 ms.
"""
import datetime
import json
import os
import statistics
import time
import urllib.request

import cv2
import numpy as np

from visionengin_cli.web.command import serve_in_background

CAMERAS, EVENTS, PICTURES, REQUESTS = 4, 10000, 5000, 50


def make_root(path):
    """Four cameras' folders with their pictures and status, one events log."""
    jpeg = cv2.imencode(".jpg", np.full((240, 320, 3), 90, np.uint8))[1].tobytes()
    names = ["cam%d" % i for i in range(CAMERAS)]
    start = time.time() - EVENTS
    pictures = []
    for i in range(PICTURES):
        name = names[i % CAMERAS]
        pictures.append("%s/rtsp_result/motion-%d.jpg" % (name, i))
        folder = os.path.join(path, name, "rtsp_result")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(path, pictures[-1]), "wb") as file:
            file.write(jpeg)

    def iso(seconds):
        return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).isoformat()
    with open(os.path.join(path, "events.jsonl"), "w") as log:
        for i in range(EVENTS):
            picture = pictures[i % PICTURES]
            log.write(json.dumps({"time": iso(start + i), "camera": picture.split("/")[0],
                                  "info_type": "motion", "picture": picture,
                                  "behavior_number": 5000001, "score": 0.8}) + "\n")
    for name in names:
        last = [p for p in pictures if p.startswith(name + "/")][-1]
        status = {"camera": name, "address": "rtsp://user:***@192.0.2.1/" + name,
                  "state": "streaming", "pid": 1, "started": iso(start), "restarts": 0,
                  "reconnects": 1, "frames": 100000, "analysed_fps": 12.5,
                  "alarms": EVENTS // CAMERAS, "alarms_by_type": {"motion": EVENTS // CAMERAS},
                  "last_frame": iso(time.time()), "updated": iso(time.time() + 3600),
                  "last_alarm": {"time": iso(time.time()), "info_type": "motion", "picture": last},
                  "exit_status": None}
        with open(os.path.join(path, name, "status.json"), "w") as file:
            json.dump(status, file)


def timed(url):
    """Milliseconds per GET (a new connection each, as a browser's first load)."""
    took = []
    for i in range(REQUESTS + 5):
        started = time.perf_counter()
        with urllib.request.urlopen(url, timeout=10) as response:
            response.read()
        if i >= 5:  # warm-up: templates compiled, files in the page cache
            took.append((time.perf_counter() - started) * 1000)
    return statistics.median(took), sorted(took)[int(len(took) * 0.95) - 1]


def bench(row, log, work):
    root = os.path.join(work, "status-page-root")
    log("status page: %d events, %d pictures" % (EVENTS, PICTURES))
    make_root(root)
    served = serve_in_background(root, "127.0.0.1:0")
    try:
        for label, path in (("status page load (/)", ""), ("status page refresh (2 fragments)", None),
                            ("/metrics", "metrics"), ("/api/events?limit=100", "api/events?limit=100")):
            if path is None:
                tiles, alarms = timed(served.url + "fragments/tiles"), timed(served.url + "fragments/alarms")
                median, p95 = tiles[0] + alarms[0], tiles[1] + alarms[1]
            else:
                median, p95 = timed(served.url + path)
            row("%s, %d events, %d pictures" % (label, EVENTS, PICTURES),
                "%.1f ms (p95 %.1f)" % (median, p95), "", "",
                "limit 100 ms: %s; median of %d GETs, 127.0.0.1" % (
                    "met" if p95 < 100 else "MISSED", REQUESTS))
    finally:
        served.stop()
