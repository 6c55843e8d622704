"""Calls the C interface through Python's ctypes, as a Python application would.

Usage: c_api_check.py PATH-TO-SHARED-LIBRARY
"""
import ctypes
import json
import os
import socket
import stat
import sys
import tempfile
import unittest

LIBRARY_PATH = None


def load():
    library = ctypes.CDLL(LIBRARY_PATH)
    library.pevra_session_paths_new.restype = ctypes.c_void_p
    library.pevra_session_paths_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    library.pevra_session_paths_free.argtypes = [ctypes.c_void_p]
    for name in ("pevra_session_paths_socket", "pevra_session_paths_note"):
        getattr(library, name).restype = ctypes.c_char_p
        getattr(library, name).argtypes = [ctypes.c_void_p]
    library.pevra_session_running.restype = ctypes.c_long
    library.pevra_session_running.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    library.pevra_session_end.restype = None
    library.pevra_session_end.argtypes = [ctypes.c_void_p, ctypes.c_int32]
    library.pevra_session_helper.restype = ctypes.c_long
    library.pevra_session_helper.argtypes = [
        ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
    library.pevra_session_last_error.restype = ctypes.c_int
    library.pevra_session_last_error.argtypes = []
    library.pevra_session_error_text.restype = ctypes.c_char_p
    library.pevra_session_error_text.argtypes = [ctypes.c_int]
    library.pevra_session_version.restype = ctypes.c_char_p
    library.pevra_session_protocol.restype = ctypes.c_int
    library.pevra_session_list_new.restype = ctypes.c_void_p
    library.pevra_session_list_new.argtypes = [ctypes.c_char_p]
    library.pevra_session_list_free.argtypes = [ctypes.c_void_p]
    library.pevra_session_list_count.restype = ctypes.c_size_t
    library.pevra_session_list_count.argtypes = [ctypes.c_void_p]
    for name, result in (("name", ctypes.c_char_p), ("program", ctypes.c_char_p),
                         ("socket", ctypes.c_char_p), ("note", ctypes.c_char_p),
                         ("host", ctypes.c_int32), ("version", ctypes.c_int),
                         ("started", ctypes.c_int64)):
        function = getattr(library, "pevra_session_list_" + name)
        function.restype = result
        function.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    return library


# The error values of pevra_session.h.
OK, ARGUMENT, MEMORY, NAME, FOLDER, NOT_RUNNING, OTHER_VERSION, UNREADABLE, INSTALL = range(9)


def text_result(call):
    """The required-size convention: ask for the length, then fetch with room for the NUL."""
    length = call(None, 0)
    if length < 0:
        return None
    buffer = ctypes.create_string_buffer(length + 1)
    assert call(buffer, len(buffer)) == length
    return buffer.value.decode()


class CInterface(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.library = load()

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="pevra-python-")
        self.addCleanup(self.folder.cleanup)

    def paths(self, name):
        handle = self.library.pevra_session_paths_new(self.folder.name.encode(), name.encode())
        self.assertIsNotNone(handle)
        self.addCleanup(self.library.pevra_session_paths_free, handle)
        return handle

    def running(self, handle):
        return text_result(lambda buffer, size: self.library.pevra_session_running(handle, buffer, size))

    def test_paths_are_derived_from_folder_and_name(self):
        handle = self.paths("main")
        self.assertEqual(self.library.pevra_session_paths_socket(handle).decode(),
                         os.path.join(self.folder.name, "main.sock"))
        self.assertEqual(self.library.pevra_session_paths_note(handle).decode(),
                         os.path.join(self.folder.name, "main.json"))

    def test_running_names_the_program_only_while_the_socket_answers(self):
        handle = self.paths("live")
        note = self.library.pevra_session_paths_note(handle).decode()
        with open(note, "w") as file:
            json.dump({"program": "htop \u2713", "host": os.getpid(), "version": 1}, file)
        self.assertIsNone(self.running(handle))
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.library.pevra_session_paths_socket(handle).decode())
        listener.listen(64)
        try:
            self.assertEqual(self.running(handle), "htop \u2713")
            # The note names this process, which `end` never signals; the files stay.
            self.library.pevra_session_end(handle, 0)
            self.assertTrue(os.path.exists(note))
        finally:
            listener.close()
        self.assertIsNone(self.running(handle))

    def sessions(self, folder):
        """The list as a Python list of dicts, or the error value when there is none."""
        handle = self.library.pevra_session_list_new(folder.encode())
        if handle is None:
            return self.library.pevra_session_last_error()
        try:
            fields = ("name", "program", "socket", "note", "host", "version", "started")
            result = []
            for index in range(self.library.pevra_session_list_count(handle)):
                entry = {}
                for field in fields:
                    value = getattr(self.library, "pevra_session_list_" + field)(handle, index)
                    entry[field] = value.decode() if isinstance(value, bytes) else value
                result.append(entry)
            return result
        finally:
            self.library.pevra_session_list_free(handle)

    def test_listing_and_error_reasons(self):
        self.assertEqual(self.library.pevra_session_protocol(), 1)
        self.assertRegex(self.library.pevra_session_version().decode(), r"^\d+\.\d+\.\d+$")
        self.assertEqual(self.sessions(self.folder.name), [])

        handle = self.paths("listed")
        note = self.library.pevra_session_paths_note(handle).decode()
        with open(note, "w") as file:
            json.dump({"program": "zsh", "host": os.getpid(), "version": 2}, file)
        self.assertIsNone(self.running(handle))
        self.assertEqual(self.library.pevra_session_last_error(), NOT_RUNNING)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.library.pevra_session_paths_socket(handle).decode())
        listener.listen(64)
        try:
            self.assertIsNone(self.running(handle))
            self.assertEqual(self.library.pevra_session_last_error(), OTHER_VERSION)
            [entry] = self.sessions(self.folder.name)
            self.assertEqual(entry["name"], "listed")
            self.assertEqual(entry["program"], "zsh")
            self.assertEqual(entry["host"], os.getpid())
            self.assertEqual(entry["version"], 2)
            self.assertAlmostEqual(entry["started"], os.stat(note).st_mtime, delta=2)
        finally:
            listener.close()
        self.assertEqual(self.sessions(self.folder.name), [])

        os.chmod(self.folder.name, 0o750)
        self.assertEqual(self.sessions(self.folder.name), FOLDER)
        self.assertIsNone(self.running(handle))
        self.assertEqual(self.library.pevra_session_last_error(), FOLDER)
        os.chmod(self.folder.name, 0o700)

        self.assertIsNone(self.library.pevra_session_paths_new(b"/var/s", b"a/b"))
        self.assertEqual(self.library.pevra_session_last_error(), NAME)
        self.assertEqual(self.library.pevra_session_error_text(NAME).decode(),
                         "the session name is not valid")

    def test_helper_installs_a_content_named_executable_copy(self):
        bundled = os.path.join(self.folder.name, "bundled")
        with open(bundled, "wb") as file:
            file.write(b"abc")
        copies = os.path.join(self.folder.name, "copies")
        installed = text_result(lambda buffer, size: self.library.pevra_session_helper(
            bundled.encode(), copies.encode(), 0, buffer, size))
        self.assertEqual(installed, os.path.join(copies, "pevra-session-e71fa2190541574b"))
        self.assertEqual(stat.S_IMODE(os.stat(installed).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(copies).st_mode), 0o700)
        missing = os.path.join(self.folder.name, "missing").encode()
        self.assertEqual(self.library.pevra_session_helper(missing, copies.encode(), 0, None, 0), -1)


if __name__ == "__main__":
    LIBRARY_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
