"""Launcher.exe as a player uses it: the real program under Wine on Xvfb,
driven with xdotool, against mirrors on the test server. Each case drives a
whole flow and checks where it ends: the status line as the window shows it,
launcher.log (Debug=1) for the engine's lines, the files and launcher.ini on
disk, screenshots for what is shown. The flows' every line is the
controller's tests' business (tests/integration/controller_test.cpp).

usage: launcher_gui_test.py LAUNCHER.EXE WINEPREFIX [CASE]
VORNELA_PROCESS_STUB names the Windows program that stands in for the game,
VORNELA_STATUS_WATCH the one that reads the window's status line.
"""
import glob
import hashlib
import os
import shutil
import struct
import tempfile
import unittest
import zlib

import authenticode
from cli_support import TestServer, list_bytes, server_name
from gui_support import (CHECK, CLOSE, LAUNCHER, MAIN_TITLE, PREFIX, SERVER_LIST, STOP, UPDATE, GameFolder, Launcher,
                         Screen, StatusWatch, blend, distance, host_dir, main_case, mix, wait_until)

SLOW_FILE = "data/f001.txt"


def publish(server, version, files, launcher_version=1):
    """A mirror at `version` whose update list holds `files`; md5files.list
    holds them too."""
    for path, data in files.items():
        server.put(server_name(path), zlib.compress(data))
    server.put(f"update{version}.list", list_bytes(files))
    server.put("md5files.list", list_bytes(files))
    server.put("version.ini", f"[Version]\r\nVersion={version}\r\nLauncherVer={launcher_version}\r\n".encode())


def hundred_files():
    """An update of 100 small files whose second one arrives a byte a second,
    so the progress stays at 1 % while it comes."""
    return {f"data/f{i:03}.txt": f"file {i}\n".encode() for i in range(100)}


def png(width, height, rgba):
    """A PNG of one colour."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = (b"\x00" + bytes(rgba) * width) * height
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def requests_for(server, name):
    return [r for r in server.requests() if r[1].split("?")[0] == "/" + name]


class GuiCase(unittest.TestCase):
    screen = None

    @classmethod
    def setUpClass(cls):
        cls.screen = Screen()

    @classmethod
    def tearDownClass(cls):
        cls.screen.close()

    def setUp(self):
        self.cleanups = []
        self.watch = None

    def tearDown(self):
        for action in reversed(self.cleanups):
            action()

    def server(self):
        server = TestServer()
        self.cleanups.append(server.close)
        return server

    def folder(self, servers, version, icon_site=None):
        folder = GameFolder.with_servers(servers, version, icon_site)
        self.cleanups.append(folder.close)
        return folder

    def launcher(self, folder, *args, started=True):
        if self.watch is None:
            self.watch = StatusWatch(self.screen)
            self.cleanups.append(self.watch.close)
        launcher = Launcher(self.screen, folder, *args, started=started, watch=self.watch)
        self.cleanups.append(launcher.kill)
        return launcher

    def offering_launcher(self, new_launcher):
        """A mirror at version 1 offering `new_launcher` as launcher version 2."""
        server = self.server()
        publish(server, 1, {})
        server.put("Launcher.exe", new_launcher)
        server.put("version.ini", ("[Version]\r\nVersion=1\r\nLauncherVer=2\r\nLauncherFile=Launcher.exe\r\n"
                                   f"LauncherMD5={hashlib.md5(new_launcher).hexdigest().upper()}\r\n").encode())
        return server



class StartUp(GuiCase):
    def test_a_newer_client_is_offered_and_installed(self):
        server = self.server()
        publish(server, 2, {"data/a.txt": b"new a", "x64/b.dll": b"library"})
        folder = self.folder([("Local", server.base_url)], version=1)
        launcher = self.launcher(folder).wait_window()

        launcher.wait_status("Доступно обновление клиента до версии 2")
        self.screen.wait_window("Vornela PW — обновление")
        # The log has the engine's lines and every status line the window showed.
        self.assertEqual(folder.log(), [f"[VERSION] url={server.base_url}version.ini",
                                        "[VERSION] client=2 launcher=1", "Доступно обновление клиента до версии 2"])
        before = self.screen.screenshot()
        self.screen.answer("Vornela PW — обновление", "Return")  # Yes

        launcher.wait_status("Обновление клиента завершено")
        statuses = folder.statuses()
        self.assertEqual(statuses[:2], ["Доступно обновление клиента до версии 2", "Загружаю update2.list"])
        self.assertIn("Применен файл: data\\a.txt", statuses)
        self.assertIn("Применен файл: x64\\b.dll", statuses)
        self.assertEqual(statuses[-2:], ["Все обновления применены. Локальная версия теперь 2.",
                                         "Обновление клиента завершено"])
        # The update took the manifest the start-up check had fetched.
        self.assertEqual(len(requests_for(server, "version.ini")), 1)
        self.assertEqual(folder.read("element/data/a.txt"), b"new a")
        self.assertEqual(folder.read("element/x64/b.dll"), b"library")
        self.assertEqual(folder.setting("Version"), "2")

        # The version labels show the new version: the caption under the left
        # panel and the client version in the server block have changed.
        # The labels are refreshed when the operation's end reaches the
        # window, which may be a moment after the last status line.
        labels = ((42, 700, 174, 22), (1040, 496, 115, 20))

        def changed(shot):
            return all(before.region(launcher.origin[0] + left, launcher.origin[1] + top, width, height) !=
                       shot.region(launcher.origin[0] + left, launcher.origin[1] + top, width, height)
                       for left, top, width, height in labels)

        def settled():
            shot = self.full_bar(launcher)
            return shot is not None and changed(shot)

        wait_until(settled, 30, "a full progress bar and both version labels changed")
        self.assertEqual(launcher.close(), 0)

    def test_an_unreadable_launcher_ini_is_kept_and_put_before_the_player_first(self):
        server = self.server()
        publish(server, 0, {})
        folder = self.folder([("Local", server.base_url)], version=0)
        # Not one section header: nothing of it can be read.
        spoilt = b"\r\n".join(line for line in folder.read("launcher.ini").split(b"\r\n")
                               if not line.startswith(b"["))
        with open(os.path.join(folder.path, "launcher.ini"), "wb") as f:
            f.write(spoilt)
        launcher = self.launcher(folder).wait_window()

        [backup] = [name for name in os.listdir(folder.path) if name.startswith("launcher.ini.bad-")]
        line = f"launcher.ini не удалось прочитать; копия сохранена как {backup}, настройки сброшены"
        # In the status line and a box of its own; the check waits for the box.
        launcher.wait_status(line)
        self.screen.wait_window("Vornela PW")
        self.assertEqual(folder.read(backup), spoilt)
        self.assertEqual(folder.setting("Version"), "0")
        self.assertEqual(folder.log(), [])  # the defaults have Debug off
        self.assertEqual(launcher.watch.texts()[-1], line)
        self.screen.answer("Vornela PW", "Return")

        # Then the check begins, on the built-in servers of the defaults.
        wait_until(lambda: launcher.watch.now()[0] is False and launcher.watch.now()[1] != line, 120,
                   "the start-up check after the box")
        self.assertEqual(requests_for(server, "version.ini"), [])
        self.assertEqual(launcher.close(), 0)

    def full_bar(self, launcher):
        shot = self.screen.screenshot()
        fill = launcher.pixel(shot, 270 + 580, 642 + 10)
        return shot if distance(fill, (18, 204, 150)) <= 12 else None


class Buttons(GuiCase):
    def test_check_update_stop_and_a_second_press(self):
        server = self.server()
        publish(server, 1, {"data/a.txt": b"a", "data/b.txt": b"b"})
        files = hundred_files()
        # Long enough that a loaded machine still presses СТОП while it comes.
        files[SLOW_FILE] = b"a slow file\n" * 4
        publish(server, 2, files)
        server.put("md5files.list", list_bytes({"data/a.txt": b"a", "data/b.txt": b"b"}))
        server.fault(server_name(SLOW_FILE), "trickle 1 2000")
        folder = self.folder([("Local", server.base_url)], version=1)
        os.makedirs(os.path.join(folder.path, "element", "data"))
        with open(os.path.join(folder.path, "element", "data", "a.txt"), "wb") as f:
            f.write(b"a")
        launcher = self.launcher(folder).wait_window()
        launcher.wait_status("Доступно обновление клиента до версии 2")
        self.screen.answer("Vornela PW — обновление", "Tab", "space")  # No

        # ПРОВЕРИТЬ: the repair run and its summary as the last line.
        launcher.click(CHECK)
        summary = "Проверено: 2; исправлено: 1; ошибок: 0; актуальны: 1; изменено: 0; отсутствовало: 1."
        launcher.wait_status(summary)
        self.assertEqual(folder.statuses()[-1], summary)
        self.assertEqual(folder.read("element/data/b.txt"), b"b")

        # ОБНОВИТЬ, pressed twice: the second press finds the button disabled.
        launcher.click(UPDATE)
        launcher.wait_log("Применен файл: data\\f000.txt")
        launcher.click(UPDATE)
        # СТОП while the slow file comes.
        launcher.click(STOP)
        launcher.wait_status("Операция остановлена", timeout=180)
        self.assertEqual(folder.log().count("Загружаю update2.list"), 1)
        self.assertEqual(folder.setting("Version"), "1")

        # Once the file comes at normal speed the update goes through, and a
        # further press finds nothing to do.
        os.remove(os.path.join(server.root, *server_name(SLOW_FILE).split("/")) + ".fault")
        launcher.click(UPDATE)
        launcher.wait_status("Обновление клиента завершено")
        self.assertEqual(folder.setting("Version"), "2")
        self.assertEqual(folder.read("element/data/f099.txt"), files["data/f099.txt"])
        launcher.click(UPDATE)
        launcher.wait_status("Клиент готов к игре")
        self.assertEqual(launcher.close(), 0)


# Colours of the window's look, as ARGB, and the points where they show.
DARK_PANEL = (0xF60D3630, 0xF6082723)
LIGHT_PANEL = (0xFAFFFDEF, 0xF8EEE6C2)
TRACK = 0xFF103D39
FILL = (0xFF13B175, 0xFF12CD97)
SERVER_FACE = (0xFA, 0xF7, 0xE5)  # the closed server list's face; the panel around it is about 5 darker
NIGHT = (10, 30, 26)  # about the backdrop's colour under the translucent shapes


class Look(GuiCase):
    def panel(self, colours, y):
        return mix(colours[0], colours[1], (y - 307) / 438)

    def check(self, shot, launcher, x, y, expected, tolerance, what):
        seen = launcher.pixel(shot, x, y)
        if distance(seen, expected) > tolerance:
            path = os.path.join(tempfile.gettempdir(), "vornela-gui-look.ppm")
            shot.save(path)
            self.fail(f"{what} at ({x}, {y}): {seen}, expected about {tuple(round(c) for c in expected)} "
                      f"(screenshot: {path})")
        return seen

    def button_colour(self, top, bottom, y, height, under):
        return blend(mix(top, bottom, (y + 0.5) / height), under)

    def test_idle_hover_busy_and_done(self):
        server = self.server()
        files = hundred_files()
        publish(server, 2, files)
        # Every file but the first slow: however many download at a time, the
        # bar stays at 1 % until they come at normal speed.
        slow = [name for name in files if name != "data/f000.txt"]
        for name in slow:
            server.fault(server_name(name), "trickle 1 1000")
        folder = self.folder([("Local", server.base_url)], version=1)
        launcher = self.launcher(folder).wait_window()
        launcher.wait_status("Доступно обновление клиента до версии 2")
        self.screen.answer("Vornela PW — обновление", "Tab", "space")  # No
        launcher.hover((600, 300))  # the mouse off every button

        light_at_buttons = blend(self.panel(LIGHT_PANEL, 686), NIGHT)
        idle = self.screen.screenshot()
        self.check(idle, launcher, 1, 400, (0x0A, 0x26, 0x23), 4, "outer frame")
        self.check(idle, launcher, 30, 600, blend(self.panel(DARK_PANEL, 600), NIGHT), 8, "dark panel")
        self.check(idle, launcher, 880, 500, blend(self.panel(LIGHT_PANEL, 500), NIGHT), 10, "news panel")
        self.check(idle, launcher, 1170, 600, blend(self.panel(LIGHT_PANEL, 600), NIGHT), 10, "server panel")
        self.check(idle, launcher, 600, 789, blend(0xF5072D29, NIGHT), 8, "footer")
        # The face fills its frame (368 to 402) down to the list's own edge:
        # a field of the font's height left the panel showing below 394.
        for y in (375, 398):
            self.check(idle, launcher, 1000, y, SERVER_FACE, 2, "the server list's face")
        self.check(idle, launcher, 270 + 300, 642 + 10, blend(TRACK, NIGHT), 4, "progress track at 0 %")
        self.check(idle, launcher, 270 + 10, 642 + 10, blend(TRACK, NIGHT), 4, "progress track at 0 %")
        self.check(idle, launcher, 270 + 60, 680 + 6,
                                  self.button_colour(0xFF1B5146, 0xFF0A3731, 6, 42, light_at_buttons), 6, "ПРОВЕРИТЬ")
        update_idle = self.check(idle, launcher, 405 + 60, 680 + 6,
                                 self.button_colour(0xFFAC8431, 0xFF7E5B1D, 6, 42, light_at_buttons), 6, "ОБНОВИТЬ")
        self.check(idle, launcher, 925 + 20, 648 + 8,
                   self.button_colour(0xFF0D8D5C, 0xFF045848, 8, 54, light_at_buttons), 6, "ИГРАТЬ")
        stop_disabled = self.check(idle, launcher, 540 + 50, 680 + 6,
                                   self.button_colour(0xD27E7868, 0xD2615D52, 6, 42, light_at_buttons), 10,
                                   "СТОП, disabled")

        # The mouse over ОБНОВИТЬ lights it up.
        launcher.hover(UPDATE)
        hovered = self.screen.screenshot()
        update_hover = self.check(hovered, launcher, 405 + 60, 680 + 6,
                                  self.button_colour(0xFFC29A47, 0xFF8C692B, 6, 42, light_at_buttons), 6,
                                  "ОБНОВИТЬ, hovered")
        self.assertTrue(all(h > i + 10 for h, i in zip(update_hover, update_idle)), (update_hover, update_idle))
        launcher.hover((600, 300))

        # Busy at 1 %: the bar shows a whole round cap, the commands are grey,
        # СТОП is live.
        launcher.click(UPDATE)
        launcher.wait_log("Применен файл: data\\f000.txt")
        launcher.hover((600, 300))
        busy = wait_until(lambda: self.bar_at(launcher, 10, blend(mix(FILL[0], FILL[1], 10.5 / 20), NIGHT)), 30, "the bar at 1 %")
        self.check(busy, launcher, 270 + 10, 642 + 10, blend(mix(FILL[0], FILL[1], 10.5 / 20), NIGHT), 10, "fill cap at 1 %")
        self.check(busy, launcher, 270 + 40, 642 + 10, blend(TRACK, NIGHT), 4, "track beyond 1 %")
        for name, x in (("ПРОВЕРИТЬ", 270), ("ОБНОВИТЬ", 405)):
            grey = self.check(busy, launcher, x + 60, 680 + 6,
                              self.button_colour(0xD27E7868, 0xD2615D52, 6, 42, light_at_buttons), 10,
                              f"{name}, disabled")
            self.assertLessEqual(max(grey) - min(grey), 30, f"{name} is grey: {grey}")
        self.check(busy, launcher, 925 + 20, 648 + 8,
                   self.button_colour(0xD27E7868, 0xD2615D52, 8, 54, light_at_buttons), 10, "ИГРАТЬ, disabled")
        self.check(busy, launcher, 1000, 398, SERVER_FACE, 2, "the server list's face, disabled")
        stop_live = self.check(busy, launcher, 540 + 50, 680 + 6,
                               self.button_colour(0xFF384E43, 0xFF193933, 6, 42, light_at_buttons), 6, "СТОП, live")
        self.assertNotEqual(stop_live, stop_disabled)

        # Done: the whole bar filled.
        for name in slow:
            os.remove(os.path.join(server.root, *server_name(name).split("/")) + ".fault")
        launcher.wait_status("Обновление клиента завершено", timeout=180)
        done = wait_until(lambda: self.bar_at(launcher, 585, blend(mix(FILL[0], FILL[1], 585.5 / 596), NIGHT)), 30,
                          "the bar at 100 %")
        self.check(done, launcher, 270 + 298, 642 + 10, blend(mix(FILL[0], FILL[1], 298.5 / 596), NIGHT), 10, "fill at 100 %")
        self.check(done, launcher, 270 + 585, 642 + 10, blend(mix(FILL[0], FILL[1], 585.5 / 596), NIGHT), 10, "fill's end at 100 %")
        self.assertEqual(launcher.close(), 0)

    def bar_at(self, launcher, x, colour):
        """A screenshot with the progress bar of this colour at x."""
        shot = self.screen.screenshot()
        return shot if distance(launcher.pixel(shot, 270 + x, 642 + 10), colour) <= 12 else None


class Servers(GuiCase):
    def test_choosing_the_second_server(self):
        first, second = self.server(), self.server()
        publish(first, 1, {"data/a.txt": b"a from the first"})
        publish(second, 2, {"data/a.txt": b"a from the second"})
        folder = self.folder([("Первый", first.base_url), ("Второй", second.base_url)], version=1)
        launcher = self.launcher(folder).wait_window()
        launcher.wait_status("Обновление не требуется")
        launcher.hover((600, 300))
        known = wait_until(lambda: self.offered_label(launcher, (0x14, 0x84, 0x48)), 30, "the offered version in green")

        # Open the list and pick its second line (each line is 28 pixels).
        launcher.click(SERVER_LIST)
        launcher.click((SERVER_LIST[0], 370 + 34 + 28 + 14))
        wait_until(lambda: folder.setting("CurrentServer") == "2", 30, "CurrentServer=2 in launcher.ini")
        launcher.hover((600, 300))
        dash = wait_until(lambda: self.offered_label(launcher, (0x7E, 0x62, 0x31)), 30, "the dash in brown")
        self.assertIsNone(self.offered_label(launcher, (0x14, 0x84, 0x48), dash))
        self.assertIsNotNone(known)

        launcher.click(UPDATE)
        launcher.wait_status("Обновление клиента завершено")
        self.assertIn(f"[VERSION] url={second.base_url}version.ini", folder.log())
        self.assertEqual(len(requests_for(first, "version.ini")), 1)
        self.assertEqual(len(requests_for(second, "version.ini")), 1)
        self.assertEqual(folder.read("element/data/a.txt"), b"a from the second")
        self.assertEqual(folder.setting("Version"), "2")
        self.assertEqual(launcher.close(), 0)

    def offered_label(self, launcher, colour, shot=None):
        """A screenshot in which label 2303 has text of this colour."""
        shot = shot or self.screen.screenshot()
        x0, y0 = launcher.origin[0] + 1040, launcher.origin[1] + 520
        pixels = shot.region(x0, y0, 115, 20)
        return shot if any(distance(p, colour) <= 24 for p in pixels) else None


class GuildIcons(GuiCase):
    def test_the_start_up_check_refreshes_the_icons(self):
        server = self.server()
        publish(server, 1, {})
        server.put("klan/version.txt", b"7\r\n")
        server.put("klan/iconlist_guild.txt", "1 Гильдия\r\n".encode())
        server.put("klan/iconlist_guild.png", png(32, 16, (200, 40, 40, 255)))
        # The picture comes slowly, so the window can be seen before it is in.
        server.fault("klan/iconlist_guild.png", "trickle 8 100")
        folder = self.folder([("Local", server.base_url)], version=1, icon_site=server.base_url)
        launcher = self.launcher(folder).wait_window()
        launcher.wait_log("Загружаю иконки кланов версии 7...")
        launcher.hover((600, 300))
        before = self.screen.screenshot()

        shown = launcher.wait_status("Обновление не требуется")
        self.assertIn("Загружаю иконки кланов версии 7...", shown)
        # The icons' lines come between the check's two, all of them logged.
        statuses = folder.statuses()
        self.assertEqual(statuses[-2:], ["Иконки кланов обновлены до версии 7", "Обновление не требуется"])
        self.assertEqual(statuses.count("Обновление не требуется"), 2)
        self.assertEqual(folder.setting("GuildIconVer"), "7")
        self.assertEqual(folder.read("element/surfaces/iconset/iconlist_guild.txt"), "1 Гильдия\r\n".encode())
        self.assertEqual(folder.read("element/surfaces/iconset/iconlist_guild.dds")[:4], b"DDS ")
        self.assertFalse([line for line in folder.log() if line.startswith("[GUILD]")])

        # The icon version shown in the server block follows.
        x, y = launcher.origin[0] + 1040, launcher.origin[1] + 568
        wait_until(lambda: self.screen.screenshot().region(x, y, 115, 20) != before.region(x, y, 115, 20), 30,
                   "the icon version label to change")
        self.assertEqual(launcher.close(), 0)


class SelfUpdate(GuiCase):
    def test_a_newer_launcher_replaces_this_one(self):
        # Copies an earlier run left (one killed before its cleanup) are not this run's.
        copies = os.path.join(PREFIX, "drive_c", "**", "VornelaLauncherUpdater_*.exe")
        earlier = set(glob.glob(copies, recursive=True))
        # The new launcher: this one with a few bytes after its image, which
        # Windows ignores, so that the file on disk tells which one it is.
        with open(LAUNCHER, "rb") as f:
            new_launcher = f.read() + b"\0" * 8 + b"vornela launcher 2"
        folder = self.folder([("Local", self.offering_launcher(new_launcher).base_url)], version=1)
        first = self.launcher(folder).wait_window()

        # The old launcher fetches the new one, starts the updater and goes.
        self.assertEqual(first.proc.wait(timeout=120), 0)
        statuses = folder.statuses()
        self.assertEqual(statuses[:3], ["Доступна новая версия лаунчера. Загружаем обновление...",
                                        "Доступна новая версия лаунчера: 1 -> 2", "Загружаю новый Launcher.exe..."])
        self.assertEqual(statuses[-2:], ["Новая версия лаунчера загружена. Перезапускаю Launcher.exe...",
                                         "Лаунчер обновлён. Перезапускаем..."])

        # The updater swaps the files, records the version and starts the new
        # launcher, whose own start-up check then finds everything current.
        launcher = self.launcher(folder, started=False)
        launcher.wait_window(timeout=180)
        launcher.wait_status("Обновление не требуется", timeout=180)
        self.assertEqual(folder.read("Launcher.exe"), new_launcher)
        self.assertFalse(os.path.exists(os.path.join(folder.path, "Launcher.update.exe")))
        self.assertEqual(folder.setting("LauncherVer"), "2")
        self.assertEqual(folder.statuses().count("Загружаю новый Launcher.exe..."), 1)
        # ... and deletes the updater's copy of itself from the temporary folder.
        wait_until(lambda: not set(glob.glob(copies, recursive=True)) - earlier, 60, "the updater copy to be deleted")
        launcher.click(CLOSE)
        wait_until(lambda: not self.screen.windows(MAIN_TITLE), 60, "the new launcher to close")


class SignedSelfUpdate(GuiCase):
    def test_a_launcher_updates_to_an_authenticode_signed_one(self):
        # The certificate table osslsigncode appends, and the checksum and
        # directory entry it sets, must pass the checks of the launcher that
        # fetches it; and the signed program must start and work.
        certificates = tempfile.mkdtemp(prefix="vornela-authenticode-")
        self.cleanups.append(lambda: shutil.rmtree(certificates, ignore_errors=True))
        authenticode.make_certificates(certificates, "test password")
        signed_path = os.path.join(certificates, "Launcher.exe")
        authenticode.sign(LAUNCHER, signed_path, certificates, "test password")
        with open(signed_path, "rb") as f:
            new_launcher = f.read()
        self.assertEqual(authenticode.verify(signed_path, certificates).returncode, 0)

        folder = self.folder([("Local", self.offering_launcher(new_launcher).base_url)], version=1)
        first = self.launcher(folder).wait_window()
        self.assertEqual(first.proc.wait(timeout=120), 0)
        self.assertEqual(folder.statuses()[-2:], ["Новая версия лаунчера загружена. Перезапускаю Launcher.exe...",
                                                  "Лаунчер обновлён. Перезапускаем..."])

        launcher = self.launcher(folder, started=False)
        launcher.wait_window(timeout=180)
        launcher.wait_status("Обновление не требуется", timeout=180)
        self.assertEqual(folder.read("Launcher.exe"), new_launcher)
        self.assertEqual(authenticode.verify(os.path.join(folder.path, "Launcher.exe"), certificates).returncode, 0)
        self.assertEqual(folder.setting("LauncherVer"), "2")
        launcher.click(CLOSE)
        wait_until(lambda: not self.screen.windows(MAIN_TITLE), 60, "the signed launcher to close")


class SingleInstance(GuiCase):
    def test_a_second_launcher_says_so_and_ends(self):
        server = self.server()
        publish(server, 1, {})
        folder = self.folder([("Local", server.base_url)], version=1)
        first = self.launcher(folder).wait_window()
        first.wait_status("Обновление не требуется")

        second = self.launcher(folder)
        self.screen.answer("Vornela PW", "Return")
        self.assertEqual(second.proc.wait(timeout=60), 0)
        self.assertIsNone(first.proc.poll())
        self.assertEqual(self.screen.windows("Vornela PW Launcher"), [first.window])
        # The first one still works.
        first.click(UPDATE)
        first.wait_status("Клиент готов к игре")
        self.assertEqual(first.close(), 0)

    def test_a_launcher_closed_during_an_update_keeps_a_second_out_until_it_has_ended(self):
        # The one file of the update gets its headers and then nothing, so the
        # worker waits in its read (up to the 15 s receive time-out) after
        # the window has closed.
        server = self.server()
        publish(server, 2, {"data/a.txt": b"a"})
        server.fault(server_name("data/a.txt"), "stall 0")
        folder = self.folder([("Local", server.base_url)], version=1)
        first = self.launcher(folder).wait_window()
        first.wait_status("Доступно обновление клиента до версии 2")
        self.screen.answer("Vornela PW — обновление", "Return")  # Yes
        wait_until(lambda: any(r[1].startswith("/element/") for r in server.requests()), 60, "the stalled download")

        first.click(CLOSE)
        wait_until(lambda: not self.screen.windows(MAIN_TITLE), 30, "the window to close")
        self.assertIsNone(first.proc.poll(), "the first launcher ended at once: nothing to test")
        second = self.launcher(folder)
        shown = wait_until(lambda: ("the box" if self.screen.windows("Vornela PW") else None) or
                           ("a window" if self.screen.windows(MAIN_TITLE) else None), 60, "the second launcher")
        self.assertEqual(shown, "the box", "the second launcher opened while the first was still ending")
        self.screen.answer("Vornela PW", "Return")  # "Лаунчер уже запущен."
        self.assertEqual(second.proc.wait(timeout=60), 0)
        self.assertIsNone(first.proc.poll(), "the first launcher ended before the second looked")
        self.assertEqual(self.screen.windows(MAIN_TITLE), [])
        self.assertEqual(first.proc.wait(timeout=90), 0)
        self.assertEqual(folder.setting("Version"), "1")


class GameRunning(GuiCase):
    def test_the_update_waits_for_the_game(self):
        server = self.server()
        publish(server, 2, {"data/a.txt": b"a"})
        folder = self.folder([("Local", server.base_url)], version=1)
        launcher = self.launcher(folder).wait_window()
        launcher.wait_status("Доступно обновление клиента до версии 2")
        self.screen.answer("Vornela PW — обновление", "Tab", "space")  # No

        game = tempfile.TemporaryDirectory(prefix="vornela-game-")
        self.cleanups.append(game.cleanup)
        exe = os.path.join(game.name, "elementclient_64.exe")
        shutil.copy(os.environ["VORNELA_PROCESS_STUB"], exe)
        stop_file = os.path.join(game.name, "running")
        open(stop_file, "w").close()
        stub = self.screen.wine(exe, "--until-removed", host_dir(stop_file), cwd=game.name)
        def end_game():
            if os.path.exists(stop_file):
                os.remove(stop_file)
            stub.wait(timeout=90)
        self.cleanups.append(end_game)
        wait_until(lambda: os.path.exists(os.path.join(game.name, "stub-started.txt")), 120, "the game to start")

        launcher.click(UPDATE)
        self.screen.answer("Vornela PW — игра запущена", "Return")  # Retry: still running, asked again
        wait_until(lambda: launcher.watch.now() == (False, "Закройте игру перед обновлением"), 30,
                   "the status line to say why")
        self.screen.answer("Vornela PW — игра запущена", "Escape")  # Cancel
        launcher.wait_status("Операция отменена: игра запущена")
        self.assertNotIn("Загружаю update2.list", folder.log())

        os.remove(stop_file)
        stub.wait(timeout=90)
        launcher.click(UPDATE)
        launcher.wait_status("Обновление клиента завершено")
        self.assertEqual(self.screen.windows("Vornela PW — игра запущена"), [])
        self.assertEqual(folder.setting("Version"), "2")
        self.assertEqual(launcher.close(), 0)


class Signed(GuiCase):
    def test_a_launcher_with_keys_refuses_an_unsigned_mirror_and_takes_a_signed_one(self):
        server = self.server()
        publish(server, 1, {"data/a.txt": b"unsigned a"})
        folder = self.folder([("Local", server.base_url)], version=0)
        shutil.copy(os.environ["VORNELA_SIGNED_LAUNCHER"], folder.exe)
        launcher = self.launcher(folder).wait_window()
        launcher.wait_status("Ошибка: обновление не подписано ключом сообщества")
        self.assertEqual(folder.statuses()[-1], "Ошибка: обновление не подписано ключом сообщества")
        self.assertEqual(requests_for(server, "version.ini"), [], "nothing but the release was asked for")
        self.assertEqual(launcher.close(), 0)

        # The fixture mirror: data/a.txt as version 1, signed by key a.
        mirror = os.path.join(os.environ["VORNELA_FIXTURES"], "signed-mirror")
        for root, _, names in os.walk(mirror):
            for name in names:
                with open(os.path.join(root, name), "rb") as f:
                    server.put(os.path.relpath(os.path.join(root, name), mirror).replace(os.sep, "/"), f.read())
        launcher = self.launcher(folder).wait_window()
        launcher.wait_status("Доступно обновление клиента до версии 1")
        self.screen.answer("Vornela PW — обновление", "Return")  # Yes
        launcher.wait_status("Обновление клиента завершено")
        self.assertEqual(folder.read("element/data/a.txt"), b"signed a")
        self.assertEqual(folder.setting("Version"), "1")
        self.assertIn("[RELEASE] client=1 launcher=0 files=4", folder.log())
        self.assertEqual(launcher.close(), 0)


if __name__ == "__main__":
    main_case(globals())
