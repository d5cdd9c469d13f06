"""Now playing, media commands, lyrics and artwork end to end: the emulated media session drives the
media tick, and local HTTPS fakes (a test CA, verified through SSL_CERT_FILE) stand in for the lyrics
and search services."""

import base64
import json
import os
import shutil
import time
import unittest

from e2e_support import KorvanetProcess, ServerPerClassTest, http, main, pair_device, wait_for, ws_json
from https_fake import Answer, HttpsFake, make_test_ca

PORT = 4577
PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 92
LRC = "[00:05.00]first\n[00:12.00]second\n[00:20.00]third"
COVER = bytes(range(256)) * 200  # 51,200 bytes
SECOND = 10_000_000  # in 100 ns units


def track(title, artist, album=None, thumbnail=None):
    t = {"title": title, "artist": artist,
         "timeline": {"start": 0, "end": 200 * SECOND, "position": 10 * SECOND}}
    if album:
        t["album"] = album
    if thumbnail:
        t["thumbnail"] = {"base64": base64.b64encode(thumbnail).decode(), "contentType": "application/octet-stream"}
    return t


class MediaTest(ServerPerClassTest):
    @classmethod
    def setUpClass(cls):
        cls.tmp = __import__("tempfile").mkdtemp(prefix="korvanet-media-")
        ca, cert, key = make_test_ca(cls.tmp)
        cls.fake = HttpsFake(cert, key)
        cls.fake.answers = cls.answer
        cls.lyrics = {}     # track_name -> Answer
        cls.searches = {}   # term -> Answer
        cls.images = {}     # path -> Answer
        # The first track's services answer from the start: the server looks it up at once.
        cls.lyrics["Alpha"] = Answer(200, json.dumps({"id": 1, "instrumental": False,
                                                      "syncedLyrics": " %s \n" % LRC}).encode())
        cls.searches["Alpha Band One"] = cls.search_answer("missing", "alpha")
        cls.images["/art/alpha/1200x1200bb.jpg"] = Answer(200, COVER, "text/html")
        cls.desktop = os.path.join(cls.tmp, "desktop.json")
        cls.set_session({"tracks": [track("Alpha", "Band", "One", PNG), track("Beta", "Band")],
                         "sourceApp": "Player.App", "volume": 0.3})
        host = "127.0.0.1:%d" % cls.fake.port
        cls.server = KorvanetProcess(["--headless"], port=PORT, env={
            "KORVANET_EMULATED_DESKTOP": cls.desktop, "SSL_CERT_FILE": ca,
            "KORVANET_LYRICS_HOST": host, "KORVANET_ARTWORK_HOST": host})
        cls.server.wait_listening(PORT)
        cls.phone = pair_device(cls.server, "android", "request-0000000001", "Phone")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.fake.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def set_session(cls, session):
        with open(cls.desktop + ".new", "w") as f:
            json.dump({"mediaSession": session}, f)
        os.replace(cls.desktop + ".new", cls.desktop)

    @classmethod
    def answer(cls, path, query):
        if path == "/api/get":
            return cls.lyrics.get(query.get("track_name"), Answer(404))
        if path == "/search":
            return cls.searches.get(query.get("term"), Answer(200, b'{"resultCount":0,"results":[]}'))
        return cls.images.get(path, Answer(404))

    @classmethod
    def cover_url(cls, name):
        return "https://127.0.0.1:%d/art/%s/100x100bb.jpg" % (cls.fake.port, name)

    @classmethod
    def search_answer(cls, *names):
        results = [{"artworkUrl100": cls.cover_url(n)} for n in names]
        return Answer(200, json.dumps({"resultCount": len(results), "results": results}).encode())

    async def connect(self):
        """A device session and its snapshot's state, which the first wait below also looks at."""
        ws = await ws_json(PORT, self.phone)
        self.pending = (await ws.next_of_type("state.snapshot"))["state"]
        # States not yet looked at by a wait for that part, oldest first: the snapshot's, then those of
        # patches read while waiting for the other part (one patch may carry both).
        self.unseen = {part: [self.pending] for part in ("music", "lyrics")}
        return ws

    async def part_until(self, ws, part, predicate, limit):
        """The first state not yet looked at whose `part` matches; the ones before it are passed over."""
        while self.unseen[part]:
            state = self.unseen[part].pop(0)
            if predicate(state[part]):
                return state
        while True:
            message = await ws.recv(limit)
            if message["type"] != "state.patch":
                continue
            state = message["state"]
            for other, unseen in self.unseen.items():
                if other != part and other in state:
                    unseen.append(state)
            if part in state and predicate(state[part]):
                return state

    async def music_until(self, ws, predicate, limit=30):
        """The state of the snapshot or of the first patch whose music matches."""
        return await self.part_until(ws, "music", predicate, limit)

    async def lyrics_until(self, ws, predicate, limit=30):
        return (await self.part_until(ws, "lyrics", predicate, limit))["lyrics"]

    def test_1_now_playing_with_artwork_and_cached_lyrics(self):
        async def scenario():
            ws = await self.connect()
            try:
                # The downloaded cover is larger than the session's thumbnail: it becomes the artwork.
                state = await self.music_until(ws, lambda m: m.get("title") == "Alpha" and "artworkAssetId" in m
                                               and http(PORT, "GET", "/assets/" + m["artworkAssetId"],
                                                        headers={"Authorization": "Bearer " + self.phone}).body == COVER)
                music = state["music"]
                self.assertEqual((music["isAvailable"], music["isPlaying"], music["artist"], music["album"]),
                                 (True, True, "Band", "One"))
                self.assertEqual((music["durationMs"], music["positionMs"], music["volumePercent"], music["source"]),
                                 (200000, 10000, 30, "Player.App"))
                asset = http(PORT, "GET", "/assets/" + music["artworkAssetId"],
                             headers={"Authorization": "Bearer " + self.phone})
                self.assertEqual((asset.status, asset.headers["Content-Type"]), (200, "image/jpeg"))
                self.assertEqual(http(PORT, "GET", "/assets/" + music["artworkAssetId"]).status, 401)

                lyrics = await self.lyrics_until(ws, lambda l: l["status"] == "available")
                self.assertEqual(lyrics["source"], "LRCLIB")
                self.assertEqual(lyrics["lines"], [{"startMs": 5000, "endMs": 11999, "text": "first"},
                                                   {"startMs": 12000, "endMs": 19999, "text": "second"},
                                                   {"startMs": 20000, "text": "third"}])
                await ws.send({"type": "blackberry.media.get"})
                answer = await ws.next_of_type("blackberry.media.state")
                self.assertEqual((answer["lyrics"], answer["nextLyric"], answer["artworkAssetId"]),
                                 ("first", "second", music["artworkAssetId"]))

            finally:
                await ws.close()
            lookups = self.fake.requests_to("/api/get")
            self.assertEqual([r[2] for r in lookups],
                             ["/api/get?track_name=Alpha&artist_name=Band&album_name=One&duration=200"])
            self.assertEqual(lookups[0][3], "Sablecrest/0.1")
            self.assertEqual(self.fake.requests_to("/search")[0][2],
                             "/search?term=Alpha+Band+One&entity=song&media=music&limit=5")
            path = os.path.join(self.server.config_dir, "lyrics", "Band - Alpha.lrc")
            with open(path) as f:
                self.assertEqual(f.read(), LRC)
            time.sleep(5)  # a few more ticks of the same track look nothing up again
            self.assertEqual(len(self.fake.requests_to("/api/get")), 1)
        self.run_async(scenario())

    def test_2_commands_reach_the_session_and_only_sent_ones_change_the_state(self):
        async def scenario():
            ws = await self.connect()
            try:
                await ws.send({"type": "media.control", "command": "next"})
                await self.music_until(ws, lambda m: m.get("title") == "Beta")
                await ws.send({"type": "media.control", "command": "play_pause"})
                await self.music_until(ws, lambda m: m["isPlaying"] is False)
                await ws.send({"type": "media.control", "command": "previous"})
                state = await self.music_until(ws, lambda m: m.get("title") == "Alpha")
                # Alpha is in the lyrics cache now: available at once from the file.
                self.assertEqual(state["lyrics"]["source"],
                                 os.path.join(self.server.config_dir, "lyrics", "Band - Alpha.lrc"))

                # The session refuses: the device gets the stored state back, unchanged.
                self.set_session({"accepts": False, "tracks": [track("Alpha", "Band", "One", PNG)],
                                  "sourceApp": "Player.App", "volume": 0.31, "playbackStatus": 5})
                await self.music_until(ws, lambda m: m.get("volumePercent") == 31)
                await ws.send({"type": "media.control", "command": "next"})
                patch = await self.music_until(ws, lambda m: True)
                self.assertEqual(list(patch), ["music"])
                self.assertEqual((patch["music"]["title"], patch["music"]["artist"]), ("Alpha", "Band"))
            finally:
                await ws.close()
            requests = [(e["request"], e["accepted"]) for e in self.server.journal()
                        if e["effect"] == "media_session_request"]
            self.assertEqual(requests, [("next", True), ("play_pause", True), ("previous", True), ("next", False)])
            self.assertIn("[sablecrest] media.control command=next sent=false", self.server.stderr())
        self.run_async(scenario())

    def test_3_a_track_change_during_the_lookup_publishes_nothing_stale(self):
        self.lyrics["Stale"] = Answer(200, json.dumps({"syncedLyrics": "[00:01.00]stale words"}).encode(), delay=4)
        self.lyrics["Fresh"] = Answer(200, json.dumps({"syncedLyrics": "[00:01.00]fresh words"}).encode())
        self.set_session({"tracks": [track("Stale", "Band")]})

        async def scenario():
            ws = await self.connect()
            try:
                await self.music_until(ws, lambda m: m.get("title") == "Stale")
                wait_for(lambda: any(r[1].get("track_name") == "Stale" for r in self.fake.requests_to("/api/get")),
                         "the stale lookup")
                self.set_session({"tracks": [track("Fresh", "Band")]})
                await self.lyrics_until(ws, lambda l: l["status"] == "available" and l["lines"][0]["text"] == "fresh words")
                wait_for(lambda: any("Stale" in p for p in self.fake.finished), "the stale answer", limit=20)
                time.sleep(1)
                await ws.send({"type": "blackberry.media.get"})
                seen = await ws.recv_until(lambda m: m["type"] == "blackberry.media.state")
                self.assertEqual((seen[-1]["title"], seen[-1]["lyrics"]), ("Fresh", "fresh words"))
                stale = [m for m in seen if m["type"] == "state.patch" and "stale words" in json.dumps(m)]
                self.assertEqual(stale, [])
            finally:
                await ws.close()
        self.run_async(scenario())

    def test_4_slow_services_hit_their_time_limits(self):
        self.lyrics["Slow"] = Answer(200, json.dumps({"syncedLyrics": "[00:01.00]late"}).encode(), delay=13)
        self.searches["Slow Band"] = self.search_answer("stuck", "quick")
        self.images["/art/stuck/1200x1200bb.jpg"] = Answer(200, COVER, "image/png", delay=25)
        self.images["/art/quick/1200x1200bb.jpg"] = Answer(200, COVER[:9000], "image/png")
        self.set_session({"tracks": [track("Slow", "Band")]})

        async def scenario():
            ws = await self.connect()
            try:
                # The cover (after the first download gives up at 4 s) and the lyrics' end (8 s) come in
                # either order, so one wait looks for both.
                found = {}

                def note(state, patch=True):
                    music, lyrics = state.get("music"), state.get("lyrics")
                    if music and music.get("title") == "Slow" and "artworkAssetId" in music:
                        found.setdefault("music", state)
                    if patch and lyrics and lyrics["status"] == "not_found":  # the lookup's own end
                        found.setdefault("lyrics", lyrics)
                    return "music" in found and "lyrics" in found

                if not note(self.pending, patch=False):
                    await ws.recv_until(lambda m: m["type"] == "state.patch" and note(m["state"]), limit=40)
                # The lyrics lookup gave up after 8 s, while the service still held its answer.
                self.assertFalse(any(p.startswith("/api/get") and "Slow" in p for p in self.fake.finished))
                # The first cover's download gave up after 4 s and the next result was taken.
                self.assertFalse(any("stuck" in p for p in self.fake.finished))
                state = found["music"]
                asset = http(PORT, "GET", "/assets/" + state["music"]["artworkAssetId"],
                             headers={"Authorization": "Bearer " + self.phone})
                self.assertEqual((asset.status, asset.body, asset.headers["Content-Type"]),
                                 (200, COVER[:9000], "image/png"))
            finally:
                await ws.close()
        self.run_async(scenario())

    def test_5_cache_names_never_leave_the_lyrics_folder(self):
        self.lyrics["x/y"] = Answer(200, json.dumps({"syncedLyrics": "[00:01.00]inside"}).encode())
        self.set_session({"tracks": [{"title": "x/y", "artist": ".."}]})

        async def scenario():
            ws = await self.connect()
            try:
                await self.lyrics_until(ws, lambda l: l["status"] == "available" and l["lines"][0]["text"] == "inside")
            finally:
                await ws.close()
        self.run_async(scenario())
        folder = os.path.join(self.server.config_dir, "lyrics")
        self.assertTrue(os.path.isfile(os.path.join(folder, ".. - x y.lrc")))
        found = []
        for root, _, files in os.walk(self.server.tmp):
            found += [os.path.join(root, f) for f in files if f.endswith(".lrc")]
        self.assertTrue(all(os.path.dirname(p) == folder for p in found), found)

    def test_6_one_artwork_lookup_walks_only_the_first_results(self):
        # 25,000 results, the first two covers too slow to arrive: every tick meanwhile asks for a
        # cover, yet one lookup runs, and it tries no result past the ones the query asked for.
        names = ["slow1", "slow2", "late"] + ["pad"] * 24_997
        self.searches["Many Band"] = self.search_answer(*names)
        for name in ("slow1", "slow2"):
            self.images["/art/%s/1200x1200bb.jpg" % name] = Answer(200, COVER, "image/png", delay=25)
        self.images["/art/late/1200x1200bb.jpg"] = Answer(200, COVER[:12000], "image/png")
        self.set_session({"tracks": [track("Many", "Band")]})

        async def scenario():
            ws = await self.connect()
            try:
                state = await self.music_until(ws, lambda m: m.get("title") == "Many" and "artworkAssetId" in m,
                                               limit=40)
                asset = http(PORT, "GET", "/assets/" + state["music"]["artworkAssetId"],
                             headers={"Authorization": "Bearer " + self.phone})
                self.assertEqual(asset.body, COVER[:12000])
            finally:
                await ws.close()
            searches = [r for r in self.fake.requests_to("/search") if r[1].get("term") == "Many Band"]
            self.assertEqual(len(searches), 1)
            covers = [r[0] for r in self.fake.requests if r[0].startswith("/art/")
                      and r[0].split("/")[2] in ("slow1", "slow2", "late", "pad")]
            self.assertEqual(covers, ["/art/slow1/1200x1200bb.jpg", "/art/slow2/1200x1200bb.jpg",
                                      "/art/late/1200x1200bb.jpg"])
        self.run_async(scenario())


if __name__ == "__main__":
    main()
